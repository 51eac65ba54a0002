/*
 * Releases a solve's work areas and gives each pool worker separate scratch; prepare_workers must
 * come before worker_scratch for any nonzero worker.
 */
#include "core/auglag/auglag_context.h"

#include "core/auglag/auglag.h"

namespace pbm {

AuglagContext::~AuglagContext() {
    auglag_work_release(aw);
    for (AuglagWork &w : worker_work)
        auglag_work_release(w);
    eigen_work_release(eig);
}

AuglagWork &worker_scratch(AuglagContext &ctx, int worker) {
    return worker == 0 ? ctx.aw : ctx.worker_work[worker];
}

void prepare_workers(AuglagContext &ctx) {
    // Slot 0 stays unused by worker_scratch: four workers give four entries, indexed 1 to 3.
    if (ctx.pool && (int)ctx.worker_work.size() < ctx.pool->size())
        ctx.worker_work.resize(ctx.pool->size());
}

} // namespace pbm
