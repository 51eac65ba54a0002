/*
 * Frees the inner minimizers' work vectors while the AuglagContext base is still intact.
 */
#include "core/inner/inner_context.h"

#include "core/inner/inner.h"

namespace pbm {

InnerContext::~InnerContext() {
    newton_release(*this);
    line_search_release(ls);
    trust_region_release(tr);
    unconstr_min_free(iter);
}

} // namespace pbm
