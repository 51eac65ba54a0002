#include "core/auglag/auglag_context.h"

#include "core/auglag/auglag.h"

namespace pbm {

AuglagContext::~AuglagContext() {
    auglag_work_release(aw);
    eigen_work_release(eig);
}

} // namespace pbm
