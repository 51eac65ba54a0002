// The calls of sdp_solve and bmi_solve with a decoded problem (fuzz_input.h), shared by
// the fuzz targets and the test that replays the inputs of regressions/.
#pragma once

#include "fuzz/c_interface_check.h"
#include "fuzz/fuzz_input.h"
#include "morvik.h"
#include "selkan.h"

namespace fuzz {

// Only x and u are set here. The other fields keep the markers of a new Outputs, so each call
// needs its own object for check_outputs to detect writes. x starts as a copy of x0 because the
// solver reads and overwrites it.
inline void prepare(const Problem &p, Outputs &o) {
    o.x = p.x0;
    o.u.assign(u_length(p), kUntouched);
}

// array() turns an empty vector, or the one chosen by null_array, into a null pointer.
inline int call_sdp_solve(const Problem &p, Outputs &o) {
    prepare(p, o);
    // Column arrays go before row arrays. Both are int pointers, so swapping them would still
    // compile.
    return sdp_solve(
        p.vars, p.constr, p.mconstr, array(p, p.msizes, A_MSIZES), &o.f,
        o.x.empty() ? nullptr : o.x.data(), p.use_uinit ? p.uinit.data() : nullptr,
        o.u.empty() ? nullptr : o.u.data(), array(p, p.fobj, A_FOBJ), array(p, p.ci, A_CI),
        array(p, p.bi_dim, A_BI_DIM), array(p, p.bi_idx, A_BI_IDX), array(p, p.bi_val, A_BI_VAL),
        array(p, p.ai_dim, A_AI_DIM), array(p, p.ai_idx, A_AI_IDX), array(p, p.ai_nzs, A_AI_NZS),
        array(p, p.ai_val, A_AI_VAL), array(p, p.ai_col, A_AI_COL), array(p, p.ai_row, A_AI_ROW),
        p.ioptions.data(), p.foptions.data(), o.iresults, o.fresults, &o.info);
}

// q_nzs is passed as decoded and may be negative; the three q arrays are then empty and go in as
// null.
inline int call_bmi_solve(const Problem &p, Outputs &o) {
    prepare(p, o);
    // With the flag set, null_array can still drop one of the seven, which gives the solver a
    // partly null set. With no blocks all seven are empty and arrive as null anyway.
    const bool k = p.bilinear; // otherwise all seven bilinear arrays are null
    return bmi_solve(
        p.vars, p.constr, p.mconstr, array(p, p.msizes, A_MSIZES), &o.f,
        o.x.empty() ? nullptr : o.x.data(), p.use_uinit ? p.uinit.data() : nullptr,
        o.u.empty() ? nullptr : o.u.data(), array(p, p.fobj, A_FOBJ), p.q_nzs,
        array(p, p.q_col, A_Q_COL), array(p, p.q_row, A_Q_ROW), array(p, p.q_val, A_Q_VAL),
        array(p, p.ci, A_CI), array(p, p.bi_dim, A_BI_DIM), array(p, p.bi_idx, A_BI_IDX),
        array(p, p.bi_val, A_BI_VAL), array(p, p.ai_dim, A_AI_DIM), array(p, p.ai_idx, A_AI_IDX),
        array(p, p.ai_nzs, A_AI_NZS), array(p, p.ai_val, A_AI_VAL), array(p, p.ai_col, A_AI_COL),
        array(p, p.ai_row, A_AI_ROW), k ? array(p, p.ki_dim, A_KI_DIM) : nullptr,
        k ? array(p, p.ki_idx, A_KI_IDX) : nullptr, k ? array(p, p.kj_idx, A_KJ_IDX) : nullptr,
        k ? array(p, p.ki_nzs, A_KI_NZS) : nullptr, k ? array(p, p.ki_val, A_KI_VAL) : nullptr,
        k ? array(p, p.ki_col, A_KI_COL) : nullptr, k ? array(p, p.ki_row, A_KI_ROW) : nullptr,
        p.ioptions.data(), p.foptions.data(), o.iresults, o.fresults, &o.info);
}

} // namespace fuzz
