"""The problem as the flat arrays of sdp_solve / bmi_solve, built from matrices.

Matrices may be NumPy arrays (or anything np.asarray takes), scipy.sparse matrices,
or cvxopt matrix/spmatrix objects. Every argument is checked here, before the C
library sees it, and a fault is a ValueError (TypeError for a wrong kind of object)
that names the argument: ``blocks[1][3]`` is the matrix A_13 of the second block.

Layout of the arrays (that of the C interface): the linear constraints
g_i(x) = a_i'x - b_i <= 0 row by row (bi_dim, bi_idx 0-based, bi_val; ci = b);
the matrices of each block by index (ai_idx 0 for the constant term, j >= 1 for
the matrix of x_j, that is x[j-1]) with their upper triangles in coordinate form
(ai_row <= ai_col, 0-based); the bilinear terms of each block with 1-based variable
pairs (ki_idx, kj_idx); one triangle of Q (q_row <= q_col).
"""

import numbers

import numpy as np
import scipy.sparse as sp

# Relative size of |A - A'| (against the largest entry) up to which a matrix counts
# as symmetric: rounding in its computation, not a different matrix.
SYMMETRY_TOLERANCE = 1e-10


class Problem:
    """The arrays of one call. `kind` is "sdp" or "bmi"."""

    def __init__(self, kind, vars):
        self.kind = kind
        self.vars = vars
        self.fobj = np.zeros(vars)
        self.ci = np.zeros(0)
        self.bi_dim = np.zeros(0, np.int32)
        self.bi_idx = np.zeros(0, np.int32)
        self.bi_val = np.zeros(0)
        self.msizes = np.zeros(0, np.int32)
        self.ai_dim = np.zeros(0, np.int32)
        self.ai_idx = np.zeros(0, np.int32)
        self.ai_nzs = np.zeros(0, np.int32)
        self.ai_val = np.zeros(0)
        self.ai_col = np.zeros(0, np.int32)
        self.ai_row = np.zeros(0, np.int32)
        # morvik only
        self.q_row = np.zeros(0, np.int32)
        self.q_col = np.zeros(0, np.int32)
        self.q_val = np.zeros(0)
        self.ki_dim = np.zeros(0, np.int32)
        self.ki_idx = np.zeros(0, np.int32)
        self.kj_idx = np.zeros(0, np.int32)
        self.ki_nzs = np.zeros(0, np.int32)
        self.ki_val = np.zeros(0)
        self.ki_col = np.zeros(0, np.int32)
        self.ki_row = np.zeros(0, np.int32)

    @property
    def constr(self):
        return len(self.ci)

    @property
    def mconstr(self):
        return len(self.msizes)

    @property
    def u_length(self):
        m = self.msizes.astype(np.int64)
        return int(self.constr + np.sum(m * (m + 1) // 2))

    @property
    def has_bilinear(self):
        return len(self.ki_idx) > 0

    def linear_matrix(self):
        """The coefficients a_i as a sparse constr x vars matrix."""
        rows = np.repeat(np.arange(self.constr), self.bi_dim)
        return sp.csr_matrix((self.bi_val, (rows, self.bi_idx)),
                             shape=(self.constr, self.vars))

    def block_entries(self):
        """Per block, in order: its entries as (matrix index, row, column, value)
        arrays."""
        mat_start = np.concatenate(([0], np.cumsum(self.ai_dim, dtype=np.int64)))
        entry_start = np.concatenate(([0], np.cumsum(self.ai_nzs, dtype=np.int64)))
        for k in range(self.mconstr):
            start, stop = int(mat_start[k]), int(mat_start[k + 1])
            first, last = int(entry_start[start]), int(entry_start[stop])
            mats = np.repeat(self.ai_idx[start:stop], self.ai_nzs[start:stop])
            yield (mats, self.ai_row[first:last], self.ai_col[first:last],
                   self.ai_val[first:last])

    def block_terms(self):
        """Per block, in order: its bilinear terms as (first variable, second
        variable (1-based), row, column, value) arrays, one entry per stored value."""
        if not self.has_bilinear:
            e = np.zeros(0, np.int32)
            for _ in range(self.mconstr):
                yield e, e, e, e, np.zeros(0)
            return
        mat_start = np.concatenate(([0], np.cumsum(self.ki_dim, dtype=np.int64)))
        entry_start = np.concatenate(([0], np.cumsum(self.ki_nzs, dtype=np.int64)))
        for k in range(self.mconstr):
            start, stop = int(mat_start[k]), int(mat_start[k + 1])
            first, last = int(entry_start[start]), int(entry_start[stop])
            counts = self.ki_nzs[start:stop]
            yield (np.repeat(self.ki_idx[start:stop], counts),
                   np.repeat(self.kj_idx[start:stop], counts),
                   self.ki_row[first:last], self.ki_col[first:last], self.ki_val[first:last])

    def quadratic_matrix(self):
        """Q as a full symmetric dense matrix (f = c'x + x'Qx)."""
        Q = np.zeros((self.vars, self.vars))
        np.add.at(Q, (self.q_row, self.q_col), self.q_val)
        off = self.q_row != self.q_col
        np.add.at(Q, (self.q_col[off], self.q_row[off]), self.q_val[off])
        return Q


def _is_cvxopt(obj, name):
    t = type(obj)
    return t.__module__.startswith("cvxopt") and t.__name__ == name


def _real_array(arg, value):
    try:
        a = np.asarray(value)
    except Exception as e:
        raise TypeError("%s: cannot be read as an array (%s)" % (arg, e))
    if a.dtype == object:
        raise TypeError("%s: not an array of numbers" % arg)
    if np.iscomplexobj(a):
        raise ValueError("%s: complex entries; the data must be real" % arg)
    try:
        a = a.astype(np.float64)
    except (TypeError, ValueError) as e:
        raise TypeError("%s: not an array of numbers (%s)" % (arg, e))
    return a


def _check_finite(arg, values):
    if values.size and not np.all(np.isfinite(values)):
        bad = np.flatnonzero(~np.isfinite(values.ravel()))[0]
        raise ValueError("%s contains %s; all data must be finite"
                         % (arg, "NaN" if np.isnan(values.ravel()[bad]) else "Inf"))


def as_vector(arg, value, length=None):
    """A finite float vector; a column or row matrix counts as a vector."""
    if sp.issparse(value):
        value = value.toarray()
    elif _is_cvxopt(value, "spmatrix"):
        value = np.array(_cvxopt_to_scipy(value).toarray())
    a = _real_array(arg, value)
    if a.ndim == 2 and 1 in a.shape:
        a = a.ravel()
    elif a.ndim == 0:
        a = a.reshape(1)
    if a.ndim != 1:
        raise ValueError("%s must be a vector, got an array of shape %s" % (arg, a.shape))
    if length is not None and len(a) != length:
        raise ValueError("%s has %d entries, expected %d" % (arg, len(a), length))
    _check_finite(arg, a)
    return np.ascontiguousarray(a)


def _cvxopt_to_scipy(m):
    rows, cols = m.size
    return sp.coo_matrix((np.array(m.V, dtype=float).ravel(),
                          (np.array(m.I, dtype=np.int64).ravel(),
                           np.array(m.J, dtype=np.int64).ravel())), shape=(rows, cols))


def as_coo(arg, value):
    """Any matrix as a scipy COO matrix with summed duplicates and finite entries."""
    if _is_cvxopt(value, "spmatrix"):
        m = _cvxopt_to_scipy(value)
    elif sp.issparse(value):
        m = sp.coo_matrix(value)
        if np.iscomplexobj(m.data):
            raise ValueError("%s: complex entries; the data must be real" % arg)
        m = sp.coo_matrix((m.data.astype(np.float64), (m.row, m.col)), shape=m.shape)
    else:
        a = _real_array(arg, value)
        if a.ndim != 2:
            raise ValueError("%s must be a matrix (2-D), got an array of shape %s"
                             % (arg, a.shape))
        _check_finite(arg, a)
        return sp.coo_matrix(a)
    _check_finite(arg, m.data)
    m.sum_duplicates()
    return m


def symmetric_triangle(arg, value, order=None, triangle="both"):
    """Upper triangle (rows, cols, values, order) of a symmetric matrix, zeros left
    out. triangle "both": the matrix must be symmetric (to rounding, which is
    averaged away); "lower": only the lower triangle is read and mirrored, as
    CVXOPT reads its 'L' storage."""
    if value is None:
        raise ValueError("%s is None" % arg)
    if isinstance(value, numbers.Number) and not isinstance(value, bool):
        value = [[value]]
    m = as_coo(arg, value)
    if m.shape[0] != m.shape[1]:
        raise ValueError("%s must be square, got shape %s" % (arg, m.shape))
    n = m.shape[0]
    if n == 0:
        raise ValueError("%s is empty (order 0)" % arg)
    if order is not None and n != order:
        raise ValueError("%s has order %d, expected %d (the order of the block)"
                         % (arg, n, order))
    r, c, v = m.row, m.col, m.data
    if triangle == "lower":
        keep = r >= c
        r, c, v = c[keep], r[keep], v[keep]  # the mirror of the lower triangle
    else:
        csr = m.tocsr()
        diff = abs(csr - csr.T)
        scale = np.max(np.abs(v)) if v.size else 0.0
        if diff.nnz and diff.max() > SYMMETRY_TOLERANCE * scale:
            d = diff.tocoo()
            at = np.argmax(d.data)
            i, j = int(d.row[at]), int(d.col[at])
            a = csr[i, j]
            b = csr[j, i]
            raise ValueError("%s is not symmetric: entry (%d, %d) is %.17g but (%d, %d) is "
                             "%.17g" % (arg, i, j, a, j, i, b))
        sym = sp.triu((csr + csr.T) * 0.5).tocoo()
        r, c, v = sym.row, sym.col, sym.data
    keep = v != 0.0
    r, c, v = r[keep], c[keep], v[keep]
    order_ = np.lexsort((c, r))
    return (r[order_].astype(np.int32), c[order_].astype(np.int32),
            v[order_].astype(np.float64), n)


def _block_items(k, block, vars):
    """(index, matrix) pairs of block k given as a list [A_k0, ..., A_kn] (None for
    a zero matrix) or a dict {index: matrix}."""
    arg = "blocks[%d]" % k
    if isinstance(block, dict):
        items = []
        for j, m in block.items():
            if not isinstance(j, numbers.Integral) or isinstance(j, bool):
                raise TypeError("%s: key %r is not an index (0 for the constant term, j "
                                "for the matrix of x_j)" % (arg, j))
            if not 0 <= j <= vars:
                raise ValueError("%s: index %d is outside 0..%d (0: constant term, j: "
                                 "matrix of x_j)" % (arg, j, vars))
            items.append((int(j), m))
        items.sort(key=lambda t: t[0])
        return items
    if isinstance(block, np.ndarray) and block.ndim == 3:
        block = list(block)  # a stack of n + 1 matrices
    if isinstance(block, (list, tuple)):
        if len(block) != vars + 1:
            raise ValueError("%s has %d matrices, expected vars + 1 = %d (A_k0, A_k1, ..., "
                             "A_kn; None for a zero matrix, or a dict {index: matrix})"
                             % (arg, len(block), vars + 1))
        return list(enumerate(block))
    raise TypeError("%s must be a list [A_k0, A_k1, ..., A_kn] or a dict {index: matrix}, "
                    "not %s" % (arg, type(block).__name__))


def _add_blocks(p, blocks, triangle):
    if blocks is None:
        blocks = []
    if not isinstance(blocks, (list, tuple)):
        raise TypeError("blocks must be a list of blocks (each a list [A_k0, ..., A_kn] "
                        "or a dict {index: matrix}), not %s" % type(blocks).__name__)
    msizes, ai_dim, ai_idx, ai_nzs = [], [], [], []
    rows, cols, vals = [], [], []
    for k, block in enumerate(blocks):
        order = None
        count = 0
        for j, m in _block_items(k, block, p.vars):
            if m is None:
                continue
            r, c, v, order = symmetric_triangle("blocks[%d][%d]" % (k, j), m, order, triangle)
            if len(v) == 0:
                continue
            ai_idx.append(j)
            ai_nzs.append(len(v))
            rows.append(r)
            cols.append(c)
            vals.append(v)
            count += 1
        if order is None:
            raise ValueError("blocks[%d] has no matrix (all are None); its order is unknown"
                             % k)
        msizes.append(order)
        ai_dim.append(count)
    p.msizes = np.array(msizes, np.int32)
    p.ai_dim = np.array(ai_dim, np.int32)
    p.ai_idx = np.array(ai_idx, np.int32)
    p.ai_nzs = np.array(ai_nzs, np.int32)
    p.ai_row = np.concatenate(rows).astype(np.int32) if rows else np.zeros(0, np.int32)
    p.ai_col = np.concatenate(cols).astype(np.int32) if cols else np.zeros(0, np.int32)
    p.ai_val = np.concatenate(vals) if vals else np.zeros(0)


def _add_linear(p, A, b, names=("A", "b")):
    if A is None and b is None:
        return
    if A is None or b is None:
        raise ValueError("%s and %s go together (%s x <= %s); one of them is missing"
                         % (names[0], names[1], names[0], names[1]))
    m = as_coo(names[0], A)
    if m.shape[1] != p.vars:
        raise ValueError("%s has %d columns, expected %d (one per variable)"
                         % (names[0], m.shape[1], p.vars))
    b = as_vector(names[1], b, m.shape[0])
    csr = m.tocsr()
    csr.eliminate_zeros()
    csr.sort_indices()
    p.ci = b
    p.bi_dim = np.diff(csr.indptr).astype(np.int32)
    p.bi_idx = csr.indices.astype(np.int32)
    p.bi_val = csr.data.astype(np.float64)


def _vars_of(c):
    c = as_vector("c", c)
    if len(c) == 0:
        raise ValueError("c is empty; the problem needs at least one variable")
    return c


def build_sdp(c, blocks, A=None, b=None, triangle="both"):
    c = _vars_of(c)
    p = Problem("sdp", len(c))
    p.fobj = c
    _add_blocks(p, blocks, triangle)
    _add_linear(p, A, b)
    return p


def build_bmi(c, blocks, K=None, Q=None, A=None, b=None):
    c = _vars_of(c)
    p = Problem("bmi", len(c))
    p.fobj = c
    _add_blocks(p, blocks, "both")
    _add_linear(p, A, b)
    if Q is not None:
        r, cc, v, n = symmetric_triangle("Q", Q)
        if n != p.vars:
            raise ValueError("Q has order %d, expected %d (one row per variable)" % (n, p.vars))
        p.q_row, p.q_col, p.q_val = r, cc, v
    if K is not None:
        _add_terms(p, K)
    return p


def _add_terms(p, K):
    if not isinstance(K, (list, tuple)):
        raise TypeError("K must be a list with one entry per block (None or a dict "
                        "{(i, j): matrix}), not %s" % type(K).__name__)
    if len(K) != p.mconstr:
        raise ValueError("K has %d entries, expected one per block (%d)" % (len(K), p.mconstr))
    ki_dim, ki_idx, kj_idx, ki_nzs = [], [], [], []
    rows, cols, vals = [], [], []
    for k, terms in enumerate(K):
        count = 0
        if terms is None:
            terms = {}
        if not isinstance(terms, dict):
            raise TypeError("K[%d] must be a dict {(i, j): matrix} or None, not %s"
                            % (k, type(terms).__name__))
        seen = {}
        for key, m in terms.items():
            arg = "K[%d][%r]" % (k, key)
            if (not isinstance(key, tuple) or len(key) != 2 or
                    not all(isinstance(i, numbers.Integral) and not isinstance(i, bool)
                            for i in key)):
                raise TypeError("K[%d]: key %r is not a pair (i, j) of variable numbers"
                                % (k, key))
            i, j = int(key[0]), int(key[1])
            if not (1 <= i <= p.vars and 1 <= j <= p.vars):
                raise ValueError("%s: variable numbers run from 1 to %d (x_1 is x[0], as in "
                                 "the blocks, whose index 0 is the constant term)"
                                 % (arg, p.vars))
            pair = (min(i, j), max(i, j))
            if pair in seen:
                raise ValueError("K[%d]: the pair %r is given twice (as %r and %r)"
                                 % (k, pair, seen[pair], key))
            seen[pair] = key
            if m is None:
                continue
            r, c, v, _ = symmetric_triangle(arg, m, int(p.msizes[k]))
            if len(v) == 0:
                continue
            ki_idx.append(i)
            kj_idx.append(j)
            ki_nzs.append(len(v))
            rows.append(r)
            cols.append(c)
            vals.append(v)
            count += 1
        ki_dim.append(count)
    if not ki_idx:
        return  # no terms at all: the C interface takes null arrays for that
    p.ki_dim = np.array(ki_dim, np.int32)
    p.ki_idx = np.array(ki_idx, np.int32)
    p.kj_idx = np.array(kj_idx, np.int32)
    p.ki_nzs = np.array(ki_nzs, np.int32)
    p.ki_row = np.concatenate(rows).astype(np.int32)
    p.ki_col = np.concatenate(cols).astype(np.int32)
    p.ki_val = np.concatenate(vals)
