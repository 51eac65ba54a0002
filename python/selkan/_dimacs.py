"""The six DIMACS error measures of an answer, from the problem data, x and the
multipliers alone (nothing the solver reports about itself).

The definitions are those of the command line's answer check, in SDPA's terms
(Mittelmann, "An independent benchmarking of SDP and SOCP solvers", Math.
Programming B 95, 2003). The problem of the C interface is SDPA's with F_0 = A_0
and F_i = -A_i on the matrix blocks; a linear constraint a_d'x - b_d <= 0 is a
diagonal entry with F_0,dd = -b_d and F_i,dd = -a_di. Y is the multipliers: U_k per
block, u_d per linear constraint. X = sum_i F_i x_i - F_0, that is -A_k(x) per block
and -g_d(x) per linear constraint. With nb = 1 + ||c||_1, nC = 1 + ||F_0||_1 (all
entries of the full symmetric matrices, so off-diagonal ones twice, and |b_d|) and
ng = 1 + |c'x| + |<F_0,Y>|:

    err1 = ||(<F_i,Y> - c_i)_i||_2 / nb     the dual equality residual, which is
                                            minus the gradient of the Lagrangian
    err2 = max(0, -lambda_min(Y)) / nb      multipliers outside the cone
    err3 = 0                                 (the slack is defined from x; NaN when
                                            x is not finite)
    err4 = max(0, -lambda_min(X)) / nC      infeasibility of x
    err5 = (c'x - <F_0,Y>) / ng             the objective gap, signed
    err6 = <X,Y> / ng                        complementarity, signed

For a BMI problem the same measures are taken of the problem linearized at x: the
matrix of x_i in block k is A_ki + sum_t d(x_a x_b)/dx_i K_kt, the objective gradient
is c + 2Qx, and the Lagrangian f(x) + <A(x),U> + u'g(x) stands for the dual
objective <F_0,Y> (the two agree for an SDP at a stationary point). err5 is then
f(x) minus the Lagrangian over ng, the same quantity as err6.
"""

import math

import numpy as np

REDUCED_ACCURACY_LIMIT = 1e-3


class Dimacs:
    """err (six values), dual_objective, min_eig_x, min_eig_y."""

    def __init__(self):
        self.err = np.full(6, np.nan)
        self.primal_objective = math.nan
        self.dual_objective = math.nan
        self.min_eig_x = math.nan
        self.min_eig_y = math.nan


def _min_eig(M):
    if not np.all(np.isfinite(M)):
        return math.nan
    if M.shape[0] == 1:
        return float(M[0, 0])
    return float(np.linalg.eigvalsh(M)[0])


def _violation(lam):
    if math.isnan(lam):
        return math.nan
    return -lam if lam < 0 else 0.0


def _lower(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.nan
    return min(a, b)


def _full(order, rows, cols, vals):
    M = np.zeros((order, order))
    np.add.at(M, (rows, cols), vals)
    off = rows != cols
    np.add.at(M, (cols[off], rows[off]), vals[off])
    return M


def dimacs_errors(p, x, u_linear, U):
    """Dimacs record of problem `p` (a Problem) at x with the multipliers u_linear
    (one per linear constraint) and U (one symmetric matrix per block)."""
    out = Dimacs()
    n = p.vars
    x = np.asarray(x, dtype=float)
    # grad[i]: the derivative of the Lagrangian in x_i; in SDPA's terms minus
    # (<F_i,Y> - c_i). lag0: <A_0,U> - b'u, which is <F_0,Y>.
    if p.kind == "bmi":
        grad = p.fobj + 2.0 * p.quadratic_matrix().dot(x)
        f = float(p.fobj.dot(x) + x.dot(p.quadratic_matrix().dot(x)))
    else:
        grad = p.fobj.copy()
        f = float(p.fobj.dot(x))
    f0_norm1 = 0.0
    lag0 = 0.0
    xy = 0.0  # <X, Y>
    min_x = math.inf
    min_y = math.inf

    # Linear constraints: diagonal entries X_dd = -g_d(x) = b_d - a_d'x.
    if p.constr:
        Amat = p.linear_matrix()
        grad = grad + Amat.T.dot(u_linear)
        g = Amat.dot(x) - p.ci
        lag0 -= float(p.ci.dot(u_linear))
        f0_norm1 += float(np.sum(np.abs(p.ci)))
        xy += float((-g).dot(u_linear))
        min_x = _lower(min_x, float(np.min(-g)) if np.all(np.isfinite(g)) else math.nan)
        min_y = _lower(min_y, float(np.min(u_linear))
                       if np.all(np.isfinite(u_linear)) else math.nan)

    coef = np.concatenate(([1.0], x))  # the factor of matrix j in A_k(x)
    for k, (entries, terms) in enumerate(zip(p.block_entries(), p.block_terms())):
        order = int(p.msizes[k])
        Uk = np.asarray(U[k], dtype=float)
        mats, rows, cols, vals = entries
        weight = np.where(rows == cols, 1.0, 2.0)
        uv = weight * vals * Uk[rows, cols]  # each entry's part of <A_kj, U_k>
        per_mat = np.bincount(mats, weights=uv, minlength=n + 1)
        grad = grad + per_mat[1:]
        lag0 += per_mat[0]
        f0_norm1 += float(np.sum(np.abs(weight * vals)[mats == 0]))
        Ak = _full(order, rows, cols, vals * coef[mats])  # A_k(x), linear part
        ia, ja, trows, tcols, tvals = terms
        if len(tvals):
            xa, xb = x[ia - 1], x[ja - 1]
            Ak += _full(order, trows, tcols, tvals * xa * xb)
            tuv = np.where(trows == tcols, 1.0, 2.0) * tvals * Uk[trows, tcols]
            # d(x_a x_b)/dx_a = x_b and d/dx_b = x_a (2 x_a when a = b: both add).
            grad = grad + np.bincount(ia - 1, weights=tuv * xb, minlength=n)
            grad = grad + np.bincount(ja - 1, weights=tuv * xa, minlength=n)
        Xk = -Ak
        xy += float(np.sum(Xk * Uk))
        min_x = _lower(min_x, _min_eig(Xk))
        min_y = _lower(min_y, _min_eig(Uk))

    if p.kind == "bmi":
        # The Lagrangian f(x) + <A(x),U> + u'g(x) = f(x) - <X,Y>.
        dual = f - xy
    else:
        dual = lag0
    nb = 1.0 + float(np.sum(np.abs(p.fobj)))
    nc = 1.0 + f0_norm1
    ng = 1.0 + abs(f) + abs(dual)
    out.primal_objective = f
    out.dual_objective = dual
    out.min_eig_x = min_x
    out.min_eig_y = min_y
    out.err[0] = float(np.linalg.norm(grad)) / nb
    out.err[1] = _violation(min_y) / nb
    out.err[2] = 0.0 if np.all(np.isfinite(x)) else math.nan
    out.err[3] = _violation(min_x) / nc
    out.err[4] = (f - dual) / ng
    out.err[5] = xy / ng
    return out


def classify(has_results, err, target):
    """"optimal", "reduced accuracy" or "failed", and the measures (1 to 6) that
    decided it, as the command line classifies an answer."""
    if not has_results:
        return "failed", []
    a = np.abs(np.asarray(err, dtype=float))
    # Written as "not within" so that NaN counts as a miss.
    above_target = [k + 1 for k in range(6) if not a[k] <= target]
    if not above_target:
        return "optimal", []
    above_limit = [k + 1 for k in range(6) if not a[k] <= REDUCED_ACCURACY_LIMIT]
    if not above_limit:
        return "reduced accuracy", above_target
    return "failed", above_limit
