"""cvxopt.solvers.sdp's problem, solved by selkan, answered in cvxopt's dictionary.

CVXOPT's primal problem is

    minimize    c'x
    subject to  Gl x + sl = hl,  sl >= 0
                mat(Gs[k] x) + ss[k] = hs[k],  ss[k] positive semidefinite
                A x = b

and its dual  maximize -hl'zl - sum_k <hs[k], zs[k]> - b'y  subject to
Gl'zl + sum_k Gs[k]'vec(zs[k]) + A'y + c = 0, zl >= 0, zs[k] positive semidefinite.

The mapping onto selkan's  A_k(x) = A_k0 + sum_j x_j A_kj  negative semidefinite:
ss[k] = hs[k] - mat(Gs[k] x) is positive semidefinite exactly when
mat(Gs[k] x) - hs[k] is negative semidefinite, so A_k0 = -hs[k] and A_kj is column j
of Gs[k] as a matrix; Gl x <= hl are the linear constraints as they stand. Like
CVXOPT, only the lower triangles of hs[k] and of the columns of Gs[k] are read.
selkan's multipliers of the same constraints are CVXOPT's zl and zs (both solvers'
stationarity condition is c + Gl'zl + sum_k Gs[k]'vec(zs[k]) + A'y = 0).

Equality constraints A x = b are eliminated: x = x_p + N w, with x_p the
least-norm solution and N an orthonormal basis of the null space of A (from the
SVD), and selkan solves for w. A pair of inequalities a'x <= b, -a'x <= -b would
hand a penalty-barrier method a constraint set without interior; on random problems
the pairs need up to six times the Newton steps and end less accurate
(python/bench/equalities.py). Elimination keeps the problem as well posed as it was,
costs one SVD of A, and leaves x satisfying A x = b to rounding; its price is that
the reduced matrices Gs[k] N are dense. The multiplier y is then the
least-squares solution of A'y = -(c + Gl'zl + sum_k Gs[k]'vec(zs[k])). (The pair
form is available with equalities="pairs", for comparison.) Rank-deficient A is
handled (its rank from the SVD); inconsistent A x = b raises ValueError.
"""

import importlib.util
import math

import numpy as np
import scipy.sparse as sp

from ._options import parse_options
from ._problem import Problem, as_coo, as_vector
from ._solve import run


def _dense_matrix(arg, value):
    m = as_coo(arg, value)
    return m.toarray()


def _lower_mirror(M):
    """The symmetric matrix of M's lower triangle (CVXOPT's 'L' storage)."""
    L = np.tril(M)
    return L + np.tril(L, -1).T


def _as_list(arg, value):
    if value is None:
        return []
    if isinstance(value, (list, tuple)):
        return list(value)
    raise TypeError("%s must be a list (one entry per matrix constraint), not %s"
                    % (arg, type(value).__name__))


class _Data:
    """The problem in CVXOPT's terms, checked: c (n), Gl (sparse ml x n), hl (ml),
    Gs (sparse m_k^2 x n each), hs (dense m_k x m_k, symmetric from their lower
    triangles), A (dense p x n), b (p)."""

    def __init__(self, c, Gl, hl, Gs, hs, A, b):
        self.c = as_vector("c", c)
        n = len(self.c)
        if n == 0:
            raise ValueError("c is empty; the problem needs at least one variable")
        if (Gl is None) != (hl is None):
            raise ValueError("Gl and hl go together (Gl x + sl = hl); one is missing")
        if Gl is not None:
            self.Gl = as_coo("Gl", Gl).tocsr()
            if self.Gl.shape[1] != n:
                raise ValueError("Gl has %d columns, expected %d (the length of c)"
                                 % (self.Gl.shape[1], n))
            self.hl = as_vector("hl", hl, self.Gl.shape[0])
        else:
            self.Gl = sp.csr_matrix((0, n))
            self.hl = np.zeros(0)
        Gs = _as_list("Gs", Gs)
        hs = _as_list("hs", hs)
        if len(Gs) != len(hs):
            raise ValueError("Gs has %d matrices but hs %d; they go in pairs"
                             % (len(Gs), len(hs)))
        self.Gs, self.hs = [], []
        for k, (G, h) in enumerate(zip(Gs, hs)):
            H = _dense_matrix("hs[%d]" % k, h)
            if H.shape[0] != H.shape[1] or H.shape[0] == 0:
                raise ValueError("hs[%d] must be a square matrix, got shape %s" % (k, H.shape))
            m = H.shape[0]
            Gk = as_coo("Gs[%d]" % k, G).tocsc()
            if Gk.shape != (m * m, n):
                raise ValueError("Gs[%d] has shape %s, expected (%d, %d): one column vec(G_j) "
                                 "of the %d x %d matrix per variable"
                                 % (k, Gk.shape, m * m, n, m, m))
            self.Gs.append(Gk)
            self.hs.append(_lower_mirror(H))
        if (A is None) != (b is None):
            raise ValueError("A and b go together (A x = b); one is missing")
        if A is not None:
            self.A = _dense_matrix("A", A)
            if self.A.shape[1] != n:
                raise ValueError("A has %d columns, expected %d (the length of c)"
                                 % (self.A.shape[1], n))
            self.b = as_vector("b", b, self.A.shape[0])
        else:
            self.A = np.zeros((0, n))
            self.b = np.zeros(0)

    @property
    def n(self):
        return len(self.c)

    def mat(self, k, v):
        """mat(Gs[k] v), symmetric from its lower triangle."""
        m = self.hs[k].shape[0]
        return _lower_mirror(np.asarray(self.Gs[k].dot(v)).reshape((m, m), order="F"))

    def adjoint(self, k, Z):
        """Gs[k]'vec(Z) for a symmetric Z, reading the lower triangle of each column
        as CVXOPT does: sum over i >= j of (2 - [i == j]) Z_ij G_ij."""
        m = Z.shape[0]
        W = np.tril(2.0 * Z)
        W[np.diag_indices(m)] = np.diag(Z)
        return np.asarray(self.Gs[k].T.dot(W.reshape(-1, order="F"))).ravel()


def _problem(c, Gl, hl, Gs, hs):
    """The arrays of sdp_solve for: minimize c'x s.t. Gl x <= hl and
    mat(Gs[k] x) - hs[k] negative semidefinite (Gs[k] sparse, lower triangles read,
    hs[k] symmetric)."""
    n = len(c)
    p = Problem("sdp", n)
    p.fobj = np.ascontiguousarray(c, dtype=np.float64)
    Gl = sp.csr_matrix(Gl)
    Gl.eliminate_zeros()
    Gl.sort_indices()
    p.ci = np.ascontiguousarray(hl, dtype=np.float64)
    p.bi_dim = np.diff(Gl.indptr).astype(np.int32)
    p.bi_idx = Gl.indices.astype(np.int32)
    p.bi_val = Gl.data.astype(np.float64)
    msizes, ai_dim, ai_idx, ai_nzs, rows, cols, vals = [], [], [], [], [], [], []
    for G, H in zip(Gs, hs):
        m = H.shape[0]
        G = sp.coo_matrix(G)
        G.sum_duplicates()
        r, q = G.row % m, G.row // m  # position (r, q) of the column-major vec
        keep = (r >= q) & (G.data != 0.0)
        # The lower entry (r, q) is the upper entry (q, r) of the symmetric matrix.
        mat = G.col[keep].astype(np.int64) + 1
        urow, ucol, uval = q[keep], r[keep], G.data[keep]
        hr, hc = np.nonzero(np.triu(H))
        hv = -H[hr, hc]
        nz = hv != 0.0
        mat = np.concatenate((np.zeros(int(nz.sum()), np.int64), mat))
        urow = np.concatenate((hr[nz], urow))
        ucol = np.concatenate((hc[nz], ucol))
        uval = np.concatenate((hv[nz], uval))
        order = np.lexsort((ucol, urow, mat))
        mat, urow, ucol, uval = mat[order], urow[order], ucol[order], uval[order]
        idx, counts = np.unique(mat, return_counts=True)
        msizes.append(m)
        ai_dim.append(len(idx))
        ai_idx.append(idx)
        ai_nzs.append(counts)
        rows.append(urow)
        cols.append(ucol)
        vals.append(uval)
    if msizes:
        p.msizes = np.array(msizes, np.int32)
        p.ai_dim = np.array(ai_dim, np.int32)
        p.ai_idx = np.concatenate(ai_idx).astype(np.int32)
        p.ai_nzs = np.concatenate(ai_nzs).astype(np.int32)
        p.ai_row = np.concatenate(rows).astype(np.int32)
        p.ai_col = np.concatenate(cols).astype(np.int32)
        p.ai_val = np.concatenate(vals).astype(np.float64)
    return p


def _null_space(A, b):
    """(x_p, N): the least-norm solution of A x = b and an orthonormal basis of the
    null space of A; ValueError when A x = b has no solution."""
    n = A.shape[1]
    if A.shape[0] == 0:
        return np.zeros(n), np.eye(n)
    U, s, Vt = np.linalg.svd(A, full_matrices=True)
    tol = max(A.shape) * np.finfo(float).eps * (s[0] if s.size else 0.0)
    rank = int(np.sum(s > tol))
    x_p = Vt[:rank].T.dot(U[:, :rank].T.dot(b) / s[:rank])
    residual = np.linalg.norm(A.dot(x_p) - b)
    if residual > 1e-9 * (1.0 + np.linalg.norm(b)) * max(1.0, s[0] if s.size else 1.0):
        raise ValueError("A x = b has no solution (least-squares residual %.3g)" % residual)
    return x_p, Vt[rank:].T


def _min_eig(M):
    return float(np.linalg.eigvalsh(M)[0]) if M.size else math.inf


def cvxopt_sdp(c, Gl=None, hl=None, Gs=None, hs=None, A=None, b=None, primalstart=None,
               equalities="eliminate", **options):
    """Solves cvxopt.solvers.sdp's problem with selkan and returns cvxopt's
    dictionary: 'status', 'x', 'sl', 'ss', 'y', 'zl', 'zs', 'primal objective',
    'dual objective', 'gap', 'relative gap', 'primal infeasibility', 'dual
    infeasibility', 'primal slack', 'dual slack', 'residual as primal
    infeasibility certificate', 'residual as dual infeasibility certificate',
    'iterations', and 'selkan' (the Result of the solve).

    The arguments are those of cvxopt.solvers.sdp (cvxopt matrix/spmatrix, NumPy or
    scipy.sparse); primalstart['x'], when given, is the starting point. The
    remaining keyword arguments are selkan's options (options_help()).

    'status' is 'optimal' when the solver succeeded (result code 0) and the
    independent DIMACS check of the answer finds it optimal to `accuracy` (default
    1e-6), else 'unknown': selkan proves neither infeasibility, so the two
    certificate residuals are None. The slacks are defined from x (sl = hl - Gl x,
    ss[k] = hs[k] - mat(Gs[k] x)), so 'primal infeasibility' is the part of them
    outside the cone, max(0, -'primal slack') / max(1, ||h||), or the residual of A x
    = b when that is larger. The values are cvxopt matrices when cvxopt can be
    imported and an argument was one; NumPy arrays otherwise.
    """
    if equalities not in ("eliminate", "pairs"):
        raise ValueError("equalities must be 'eliminate' or 'pairs', not %r" % (equalities,))
    settings = parse_options(options, "selkan")
    d = _Data(c, Gl, hl, Gs, hs, A, b)
    n = d.n
    x0 = None
    if primalstart is not None:
        if not isinstance(primalstart, dict) or "x" not in primalstart:
            raise ValueError("primalstart must be a dict with the key 'x'")
        x0 = as_vector("primalstart['x']", primalstart["x"], n)

    if equalities == "eliminate" or len(d.b) == 0:
        x_p, N = _null_space(d.A, d.b)
        if N.shape[1] == 0:
            raise ValueError("A x = b leaves no freedom (A has rank %d = the number of "
                             "variables); there is nothing to optimize" % n)
        eliminated = len(d.b) > 0
        if eliminated:
            c_w = N.T.dot(d.c)
            Gl_w = d.Gl.dot(N)
            hl_w = d.hl - d.Gl.dot(x_p)
            Gs_w = [sp.csc_matrix(G.dot(N)) for G in d.Gs]
            hs_w = [H - d.mat(k, x_p) for k, H in enumerate(d.hs)]
            p = _problem(c_w, Gl_w, hl_w, Gs_w, hs_w)
            w0 = np.zeros(N.shape[1]) if x0 is None else N.T.dot(x0 - x_p)
        else:
            p = _problem(d.c, d.Gl, d.hl, d.Gs, d.hs)
            w0 = np.zeros(n) if x0 is None else x0
        r = run(p, w0, settings)
        x = x_p + N.dot(r.x) if eliminated else r.x.copy()
        zl = r.u.copy()
        zs = [U.copy() for U in r.U]
    else:
        Gl_pairs = sp.vstack([d.Gl, sp.csr_matrix(d.A), sp.csr_matrix(-d.A)]).tocsr()
        hl_pairs = np.concatenate((d.hl, d.b, -d.b))
        p = _problem(d.c, Gl_pairs, hl_pairs, d.Gs, d.hs)
        r = run(p, np.zeros(n) if x0 is None else x0, settings)
        x = r.x.copy()
        ml, q = len(d.hl), len(d.b)
        zl = r.u[:ml].copy()
        y = r.u[ml:ml + q] - r.u[ml + q:]
        zs = [U.copy() for U in r.U]

    # c + G'z, and y from the least-squares solution of A'y = -(c + G'z).
    rx = d.c + d.Gl.T.dot(zl)
    for k in range(len(d.Gs)):
        rx = rx + d.adjoint(k, zs[k])
    if equalities == "eliminate" or len(d.b) == 0:
        if len(d.b):
            y = np.linalg.lstsq(d.A.T, -rx, rcond=None)[0]
        else:
            y = np.zeros(0)
    rx = rx + d.A.T.dot(y)

    sl = d.hl - d.Gl.dot(x)
    ss = [H - d.mat(k, x) for k, H in enumerate(d.hs)]
    pcost = float(d.c.dot(x))
    dcost = float(-d.hl.dot(zl) - sum(np.sum(H * Z) for H, Z in zip(d.hs, zs)) - d.b.dot(y))
    gap = float(sl.dot(zl) + sum(np.sum(S * Z) for S, Z in zip(ss, zs)))
    if pcost < 0.0:
        relgap = gap / -pcost
    elif dcost > 0.0:
        relgap = gap / dcost
    else:
        relgap = None
    pslack = min([float(np.min(sl)) if sl.size else math.inf] + [_min_eig(S) for S in ss])
    dslack = min([float(np.min(zl)) if zl.size else math.inf] + [_min_eig(Z) for Z in zs])
    h_norm = math.sqrt(float(d.hl.dot(d.hl)) + sum(float(np.sum(H * H)) for H in d.hs))
    pres = max(0.0, -pslack) / max(1.0, h_norm)
    if len(d.b):
        pres = max(pres, float(np.linalg.norm(d.A.dot(x) - d.b)) / max(1.0, np.linalg.norm(d.b)))
    dres = float(np.linalg.norm(rx)) / max(1.0, float(np.linalg.norm(d.c)))
    optimal = r.code == 0 and r.answer == "optimal"

    out = _Output(_wants_cvxopt(c, Gl, hl, Gs, hs, A, b))
    return {
        "status": "optimal" if optimal else "unknown",
        "x": out.vector(x),
        "sl": out.vector(sl),
        "ss": [out.matrix(S) for S in ss],
        "y": out.vector(y),
        "zl": out.vector(zl),
        "zs": [out.matrix(Z) for Z in zs],
        "primal objective": pcost,
        "dual objective": dcost,
        "gap": gap,
        "relative gap": relgap,
        "primal infeasibility": pres,
        "dual infeasibility": dres,
        "primal slack": pslack,
        "dual slack": dslack,
        "residual as primal infeasibility certificate": None,
        "residual as dual infeasibility certificate": None,
        "iterations": r.outer_iterations,
        "selkan": r,
    }


def _wants_cvxopt(*args):
    def is_cvx(v):
        if isinstance(v, (list, tuple)):
            return any(is_cvx(e) for e in v)
        return type(v).__module__.startswith("cvxopt")
    return any(is_cvx(a) for a in args) and importlib.util.find_spec("cvxopt") is not None


class _Output:
    def __init__(self, cvx):
        self.cvx = cvx

    def vector(self, v):
        v = np.ascontiguousarray(v, dtype=np.float64)
        if not self.cvx:
            return v
        import cvxopt
        return cvxopt.matrix(v.reshape(-1, 1), (len(v), 1), "d") if len(v) else \
            cvxopt.matrix(0.0, (0, 1))

    def matrix(self, M):
        M = np.asarray(M, dtype=np.float64)
        if not self.cvx:
            return M
        import cvxopt
        return cvxopt.matrix(np.asfortranarray(M), M.shape, "d")
