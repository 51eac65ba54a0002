/*
 * Frees the context's work areas on destruction, but not al.
 */
#include "core/auglag/auglag_context.h"

#include "core/auglag/auglag.h"

namespace pbm {

AuglagContext::~AuglagContext() {
    auglag_work_release(aw);
    // AuglagWork has no destructor freeing its raw pointers.
    for (AuglagWork &w : worker_work)
        auglag_work_release(w);
    eigen_work_release(eig);
}

} // namespace pbm
