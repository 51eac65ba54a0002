// Construction and destruction of the model-level context of a solve.
#include "core/model/model_context.h"

#include "core/model/callbacks.h"

namespace pbm {

ModelContext::ModelContext() {
    // The sparse Cholesky package prints what it finds about the Newton matrix
    // through the solve's own printer.
    sparse_chol.print = &print;
}

ModelContext::~ModelContext() {
    // Normally the end of the run released the model already; this covers a
    // setup that failed or a caller that never ran one.
    callbacks_release_cache(model);
    model_release(model);
    dense_chol_release_work(dense_chol);
    sparse_chol_release_work(sparse_chol);
}

} // namespace pbm
