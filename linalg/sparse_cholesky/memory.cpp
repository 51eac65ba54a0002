// Memory functions of the sparse Cholesky package and the record's life cycle.
//
// Every allocation of the package goes through chol_malloc/chol_calloc/chol_realloc
// so that exhausted memory is always reported the same way (error 13, routine
// "sparse cholesky"). The name argument only identifies the block for reports.
#include <cstdlib>

#include "base/alloc_hook.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/print.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"

namespace pbm {

namespace {

// Test hook of every allocation (base/alloc_hook.h).
bool injected_failure() { return alloc_injected_failure(); }

} // namespace

void *chol_malloc(size_t bytes) {
    // A zero-size request still returns a block, so that callers never see null.
    void *p = injected_failure() ? nullptr : std::malloc(bytes > 0 ? bytes : 1);
    if (p == nullptr) ERR_RAISE(ERR_MEMORY, "sparse cholesky");
    return p;
}

void *chol_calloc(size_t count, size_t elsize, const char *name) {
    (void)name;
    if (count == 0) count = 1;
    void *p = injected_failure() ? nullptr : std::calloc(count, elsize);
    if (p == nullptr) ERR_RAISE(ERR_MEMORY, "sparse cholesky");
    return p;
}

double *chol_calloc_doubles(size_t count, const char *name) {
    return static_cast<double *>(chol_calloc(count, sizeof(double), name));
}

int *chol_calloc_ints(size_t count, const char *name) {
    return static_cast<int *>(chol_calloc(count, sizeof(int), name));
}

void *chol_realloc(void *block, size_t bytes, const char *name) {
    (void)name;
    if (block == nullptr) return chol_malloc(bytes);
    void *p = injected_failure() ? nullptr : std::realloc(block, bytes > 0 ? bytes : 1);
    if (p == nullptr) ERR_RAISE(ERR_MEMORY, "sparse cholesky"); // the old block stays valid
    return p;
}

void chol_free(void *block) { std::free(block); }

NgPeyton *ngpeyton_new(int n, int nnz) {
    if (n < 0 || nnz < 0) ERR_RAISE(ERR_NEGATIVE, "sparse cholesky");
    NgPeyton *r = static_cast<NgPeyton *>(chol_calloc(1, sizeof(NgPeyton), "NgPeyton"));
    r->neqns = n;
    r->nnz = nnz;
    // Should a later allocation fail, release what exists before the error leaves.
    try {
        r->xsuper = chol_calloc_ints(n + 1, "xsuper");
        r->snode = chol_calloc_ints(n, "snode");
        r->xadj = chol_calloc_ints(n + 1, "xadj");
        r->adj = chol_calloc_ints(nnz, "adj");
        r->anz = chol_calloc_doubles(nnz, "anz");
        r->xlindx = chol_calloc_ints(n + 1, "xlindx");
        r->xlnz = chol_calloc_ints(n + 1, "xlnz");
        r->perm = chol_calloc_ints(n, "perm");
        r->invp = chol_calloc_ints(n, "invp");
        r->diag = chol_calloc_ints(n, "diag");
    } catch (...) {
        ngpeyton_free(r);
        throw;
    }
    return r;
}

void ngpeyton_free(NgPeyton *r) {
    if (r == nullptr) return;
    chol_free(r->xsuper);
    chol_free(r->snode);
    chol_free(r->xadj);
    chol_free(r->adj);
    chol_free(r->anz);
    chol_free(r->xlindx);
    chol_free(r->lindx);
    chol_free(r->xlnz);
    chol_free(r->lnz);
    chol_free(r->perm);
    chol_free(r->invp);
    chol_free(r->diag);
    chol_free(r);
}

} // namespace pbm
