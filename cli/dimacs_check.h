// Independent check of an answer to an SDPA problem: the six DIMACS error measures of
// the primal-dual pair, computed from the problem data, the returned x and the returned
// multipliers alone (nothing the solver reports about itself is used).
//
// Routine:
//   dimacs_errors(problem, x, u, dsyevr, out) -> true, or false with out.error set
//
// The pair, in SDPA's convention:
//   primal  minimize c'x        s.t.  X = sum_i F_i x_i - F_0 positive semidefinite
//   dual    maximize <F_0, Y>   s.t.  <F_i, Y> = c_i (i = 1..m),  Y positive semidefinite
// x is the solver's point; Y is read from u as the command line writes it: first the
// linear-constraint multipliers (the entries of the diagonal blocks, in file order), then
// the upper triangle of each dense block, row by row.
//
// The DIMACS measures are defined for  min <C,X> s.t. A(X) = b, X psd  and its dual
// max b'y s.t. A*(y) + Z = C, Z psd. SDPA's dual is that primal with
//   X_D = Y,  C = -F_0,  A_i = F_i,  b = c,
// and SDPA's primal is the DIMACS dual with y = -x and Z = X. Hence <C,X_D> = -<F_0,Y>,
// b'y = -c'x, and with
//   nb = 1 + ||c||_1,  nC = 1 + ||F_0||_1,  ng = 1 + |c'x| + |<F_0,Y>|:
//   err1 = ||(<F_i,Y> - c_i)_i||_2 / nb          equality residual of Y
//   err2 = max(0, -lambda_min(Y)) / nb           cone violation of Y
//   err3 = ||A*(y) + Z - C||_F / nC = 0          see below
//   err4 = max(0, -lambda_min(X)) / nC           cone violation of X (x infeasible)
//   err5 = (c'x - <F_0,Y>) / ng                  objective gap (signed, as published)
//   err6 = <X, Y> / ng                           complementarity (signed)
// ||F_0||_1 is the sum of the absolute values of all entries of the full symmetric
// matrices (off-diagonal entries count twice, diagonal blocks their diagonal): the
// DIMACS library stores C as a vectorized full matrix and takes its vector 1-norm.
// The solver returns x but no separate slack, so Z is defined from x as X above; then
// the dual equality residual err3 is zero by construction (DIMACS prescribes exactly
// this for solvers that return y alone) and every infeasibility of x shows in err4.
// err3 is NaN when x is not finite.
//
// Eigenvalues: a diagonal block is its entries; a dense block's smallest eigenvalue comes
// from the dsyevr handed in (see DsyevrFn), so the routine can be the one a program links
// or the solver's bound LAPACK routine. All storage is local to the call, so the check
// may run in several threads at once.
#pragma once

#include "cli/sdpa_format.h"

#include <cstddef>
#include <string>
#include <vector>

namespace pbm {

// LAPACK's dsyevr in the reference (gfortran) calling convention: every argument by
// address, then one hidden length (size_t) per character argument.
typedef void (*DsyevrFn)(const char *jobz, const char *range, const char *uplo, const int *n,
                         double *a, const int *lda, const double *vl, const double *vu,
                         const int *il, const int *iu, const double *abstol, int *m,
                         double *w, double *z, const int *ldz, int *isuppz, double *work,
                         const int *lwork, int *iwork, const int *liwork, int *info,
                         size_t jobz_len, size_t range_len, size_t uplo_len);

struct DimacsErrors {
    double err[6];           // err1 ... err6; NaN where they could not be computed
    double primal_objective; // c'x
    double dual_objective;   // <F_0, Y>
    double min_eig_x;        // smallest eigenvalue of X over all blocks
    double min_eig_y;        // smallest eigenvalue of Y over all blocks
    std::string error;       // why the check is incomplete (empty when it is not)
};

// Fills `out` and returns true; returns false (with out.error set and the measures that
// could not be computed NaN) when x or u has the wrong length or dsyevr fails.
// Non-finite entries in x or u are not an error: they make the measures they reach NaN.
bool dimacs_errors(const SdpaProblem &p, const std::vector<double> &x,
                   const std::vector<double> &u, DsyevrFn dsyevr, DimacsErrors &out);

} // namespace pbm
