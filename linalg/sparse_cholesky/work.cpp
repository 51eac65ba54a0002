// The work record of the sparse Cholesky package: its reset at the start of a run
// and its release at the end of the solve that owns it.
//
// Invariants between calls: the integer work arrays and the right-hand-side scratch
// only grow (their size fields say how many entries are allocated); the result
// vectors belong to the record and are resized at each use.
#include "linalg/sparse_cholesky/sparse_cholesky.h"

namespace pbm {

void sparse_chol_reset(SparseCholeskyWork &st) {
    st.sparse_chol_time = 0.0;
    st.replaced_pivots = 0;
}

void sparse_chol_release_work(SparseCholeskyWork &st) {
    chol_free(st.enter_work);
    st.enter_work = nullptr;
    st.enter_work_size = 0;
    chol_free(st.split);
    st.split = nullptr;
    st.split_size = 0;
    chol_free(st.factor_work);
    st.factor_work = nullptr;
    st.factor_work_size = 0;
    chol_free(st.temp_rhs);
    st.temp_rhs = nullptr;
    st.temp_rhs_size = 0;
    chol_free(st.panels);
    st.panels = nullptr;
    st.panels_size = 0;
    chol_free(st.panel_at);
    st.panel_at = nullptr;
    st.panel_at_size = 0;
    chol_free(st.front);
    st.front = nullptr;
    st.front_size = 0;
    chol_free(st.scratch);
    st.scratch = nullptr;
    st.scratch_size = 0;
    chol_free(st.factor_tmp);
    st.factor_tmp = nullptr;
    st.factor_tmp_size = 0;
    chol_free(st.product_parts);
    st.product_parts = nullptr;
    st.product_parts_size = 0;
    Vec **vecs[] = {&st.direction, &st.forward, &st.null_vector, &st.pivot_w, &st.quad_y,
                    &st.dense_quad_y};
    for (Vec **v : vecs) {
        v_free(*v);
        *v = nullptr;
    }
}

} // namespace pbm
