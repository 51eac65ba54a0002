"""Problems in SDPA format, read into the arrays of sdp_solve exactly as the command
line reads them.

SDPA states:  minimize c'x  subject to  X = sum_i F_i x_i - F_0  positive semidefinite.
The C interface states A_k(x) = A_k0 + sum_i x_i A_ki negative semidefinite and
g(x) <= 0; the two agree with A_0 = F_0 and A_i = -F_i. A diagonal block (negative
size -k in the block structure) is k scalar inequalities, each one linear
constraint: entry d gives g_d(x) = F_0,dd - sum_i F_i,dd x_i <= 0, coefficients
-F_i,dd and right-hand side b_d = -F_0,dd. Dense blocks become the matrix blocks in
file order, the entries of the diagonal blocks the linear constraints in file order,
so that the multipliers are SDPA's dual matrix Y block by block.

The sparse format (.dat-s): comment lines start with '"' or '*'; separators are
spaces, tabs, commas, braces and parentheses; the header holds mDIM, nBLOCK, the
block structure and c, each followed by whatever else its line holds (annotations
such as "=mdim"); then one line "matno blkno i j value" per entry of the upper
triangle. The dense format (.dat) has the full matrices F_0 ... F_m after the
header, block by block (a diagonal block as its diagonal).
"""

import os
import re

import numpy as np
import scipy.sparse as sp

from ._problem import Problem

_SEPARATORS = re.compile(r"[\s,{}()]+")
_INT = re.compile(r"[+-]?[0-9]+\Z")


class SdpaFormatError(ValueError):
    """A malformed SDPA problem; the message names the line ("line 7: ...")."""


class SdpaProblem:
    """A problem read from SDPA data.

    problem        the arrays of sdp_solve (a Problem)
    sdpa_struct    the block structure as written (negative: diagonal block)
    c, blocks, A, b
                   the same problem as the arguments of selkan.sdp(): c, the matrix
                   blocks as dicts {index: scipy.sparse matrix} (A_k0 = F_0, A_ki =
                   -F_i), and the linear constraints A x <= b from the diagonal blocks
    """

    def __init__(self, problem, sdpa_struct):
        self.problem = problem
        self.sdpa_struct = list(sdpa_struct)

    @property
    def c(self):
        return self.problem.fobj.copy()

    @property
    def blocks(self):
        p = self.problem
        out = []
        for k, (mats, rows, cols, vals) in enumerate(p.block_entries()):
            m = int(p.msizes[k])
            block = {}
            for j in np.unique(mats):
                sel = mats == j
                r, c, v = rows[sel], cols[sel], vals[sel]
                off = r != c
                M = sp.csr_matrix((np.concatenate((v, v[off])),
                                   (np.concatenate((r, c[off])), np.concatenate((c, r[off])))),
                                  shape=(m, m))
                block[int(j)] = M
            out.append(block)
        return out

    @property
    def A(self):
        return self.problem.linear_matrix() if self.problem.constr else None

    @property
    def b(self):
        return self.problem.ci.copy() if self.problem.constr else None

    def sdpa_multipliers(self, u, U):
        """SDPA's Y block by block from the linear multipliers u and the block
        multipliers U: a diagonal block as the vector of its diagonal, a dense block
        as its symmetric matrix."""
        out = []
        lin = 0
        mat = 0
        for s in self.sdpa_struct:
            if s < 0:
                out.append(np.array(u[lin:lin - s]))
                lin -= s
            else:
                out.append(U[mat])
                mat += 1
        return out


class _Tokens:
    """Tokens of the lines that are neither blank nor comments."""

    def __init__(self, text):
        self.lines = text.splitlines()
        self.line = 0       # 1-based number of the current line
        self.tokens = []
        self.pos = 0

    def next_line(self):
        self.tokens = []
        self.pos = 0
        while self.line < len(self.lines):
            self.line += 1
            t = [x for x in _SEPARATORS.split(self.lines[self.line - 1]) if x]
            if t and t[0][0] not in '"*':
                self.tokens = t
                return True
        return False

    def next_token(self):
        while self.pos >= len(self.tokens):
            if not self.next_line():
                return None
        tok = self.tokens[self.pos]
        self.pos += 1
        return tok

    def drop_rest_of_line(self):
        self.pos = len(self.tokens)


def _quoted(t):
    return "'%s'" % (t[:40] + "..." if len(t) > 40 else t)


def _fail(line, what):
    raise SdpaFormatError("line %d: %s" % (max(line, 1), what))


def _to_int(t):
    if not _INT.match(t):
        return None
    v = int(t)
    return v if -2**31 <= v < 2**31 else None


def _to_float(t):
    if "_" in t:
        return None
    try:
        v = float(t)
    except ValueError:
        return None
    return v if np.isfinite(v) else None


def _header(tok):
    def leading_int(what):
        t = tok.next_token()
        if t is None:
            _fail(tok.line, "end of file while reading " + what)
        v = _to_int(t)
        if v is None:
            _fail(tok.line, "bad %s %s" % (what, _quoted(t)))
        tok.drop_rest_of_line()
        return v

    m = leading_int("mDIM (number of variables)")
    if m < 1:
        _fail(tok.line, "mDIM must be at least 1, found %d" % m)
    nblock = leading_int("nBLOCK (number of blocks)")
    if nblock < 1:
        _fail(tok.line, "nBLOCK must be at least 1, found %d" % nblock)
    sizes = []
    u_len = 0
    for b in range(nblock):
        t = tok.next_token()
        if t is None:
            _fail(tok.line, "end of file while reading the block structure (%d of %d sizes)"
                  % (b, nblock))
        s = _to_int(t)
        if s is None:
            _fail(tok.line, "bad block size " + _quoted(t))
        if s == 0:
            _fail(tok.line, "block %d has size 0" % (b + 1))
        u_len += -s if s < 0 else s * (s + 1) // 2
        if u_len > 2**31 - 1:
            _fail(tok.line, "the blocks are too large (more than %d multipliers)" % (2**31 - 1))
        sizes.append(s)
    tok.drop_rest_of_line()
    c = []
    for k in range(m):
        t = tok.next_token()
        if t is None:
            _fail(tok.line, "end of file while reading the objective vector (%d of %d values)"
                  % (k, m))
        v = _to_float(t)
        if v is None:
            _fail(tok.line, "bad number %s in the objective vector" % _quoted(t))
        c.append(v)
    tok.drop_rest_of_line()
    return m, nblock, sizes, c


def _check_entry(m, nblock, sizes, e):
    mat, blk, i, j, _, line = e
    if not 0 <= mat <= m:
        _fail(line, "matrix number %d out of range 0..%d" % (mat, m))
    if not 1 <= blk <= nblock:
        _fail(line, "block number %d out of range 1..%d" % (blk, nblock))
    s = sizes[blk - 1]
    order = -s if s < 0 else s
    if not (1 <= i <= order and 1 <= j <= order):
        _fail(line, "index (%d,%d) out of range 1..%d of block %d" % (i, j, order, blk))
    if i > j:
        _fail(line, "entry (%d,%d) below the diagonal; give the upper triangle (i <= j)"
              % (i, j))
    if s < 0 and i != j:
        _fail(line, "off-diagonal entry (%d,%d) in diagonal block %d" % (i, j, blk))


def _sparse_entries(tok, m, nblock, sizes):
    names = ("matrix number", "block number", "row index", "column index")
    entries = []
    while tok.next_line():
        t = tok.tokens
        line = tok.line
        if len(t) != 5:
            _fail(line, "expected 5 fields (matno blkno i j value), found %d" % len(t))
        fields = []
        for f in range(4):
            v = _to_int(t[f])
            if v is None:
                _fail(line, "bad %s %s" % (names[f], _quoted(t[f])))
            fields.append(v)
        v = _to_float(t[4])
        if v is None:
            _fail(line, "bad value " + _quoted(t[4]))
        e = (fields[0], fields[1], fields[2], fields[3], v, line)
        _check_entry(m, nblock, sizes, e)
        entries.append(e)
    return entries


def _dense_entries(tok, m, nblock, sizes):
    entries = []
    for mat in range(m + 1):
        for b in range(nblock):
            s = sizes[b]
            count = s * s if s > 0 else -s
            full = []
            lines = []
            for _ in range(count):
                t = tok.next_token()
                if t is None:
                    _fail(tok.line, "end of file while reading F_%d, block %d" % (mat, b + 1))
                v = _to_float(t)
                if v is None:
                    _fail(tok.line, "bad value %s in F_%d, block %d" % (_quoted(t), mat, b + 1))
                full.append(v)
                lines.append(tok.line)
            if s < 0:
                for d in range(-s):
                    if full[d] != 0.0:
                        entries.append((mat, b + 1, d + 1, d + 1, full[d], lines[d]))
                continue
            for i in range(s):
                for j in range(i, s):
                    up, lo = i * s + j, j * s + i
                    a, c = full[up], full[lo]
                    if abs(a - c) > 1e-9 * max(1.0, abs(a), abs(c)):
                        _fail(lines[lo], "F_%d, block %d is not symmetric at (%d,%d)"
                              % (mat, b + 1, i + 1, j + 1))
                    v = 0.5 * (a + c)
                    if v != 0.0:
                        entries.append((mat, b + 1, i + 1, j + 1, v, lines[up]))
    t = tok.next_token()
    if t is not None:
        _fail(tok.line, "unexpected data %s after F_%d" % (_quoted(t), m))
    return entries


def _duplicate(e, first_line):
    _fail(e[5], "entry %d %d %d %d given twice (first on line %d)"
          % (e[0], e[1], e[2], e[3], first_line))


def _convert(m, nblock, sizes, c, entries):
    """The arrays of sdp_solve, in the order the command line builds them."""
    p = Problem("sdp", m)
    p.fobj = np.array(c, dtype=np.float64)
    target = []
    constr = 0
    msizes = []
    for s in sizes:
        if s > 0:
            target.append(len(msizes))
            msizes.append(s)
        else:
            target.append(constr)
            constr -= s
    p.msizes = np.array(msizes, np.int32)

    diag = [e for e in entries if sizes[e[1] - 1] < 0]
    dense = [e for e in entries if sizes[e[1] - 1] > 0]

    # Linear constraints: by constraint row, then matrix number, then file order.
    def row_of(e):
        return target[e[1] - 1] + e[2] - 1
    diag.sort(key=lambda e: (row_of(e), e[0], e[5]))
    ci = np.zeros(constr)
    bi_dim = np.zeros(constr, np.int32)
    bi_idx, bi_val = [], []
    for n, e in enumerate(diag):
        if n and diag[n - 1][:4] == e[:4]:
            _duplicate(e, diag[n - 1][5])
        if e[4] == 0.0:
            continue
        row = row_of(e)
        if e[0] == 0:
            ci[row] = -e[4]
        else:
            bi_dim[row] += 1
            bi_idx.append(e[0] - 1)
            bi_val.append(-e[4])
    p.ci = ci
    p.bi_dim = bi_dim
    p.bi_idx = np.array(bi_idx, np.int32)
    p.bi_val = np.array(bi_val, np.float64)

    # Matrix blocks: block, matrix number, position, file order.
    dense.sort(key=lambda e: (e[1], e[0], e[2], e[3], e[5]))
    ai_dim = np.zeros(len(msizes), np.int32)
    ai_idx, ai_nzs, ai_val, ai_row, ai_col = [], [], [], [], []
    last = None
    for n, e in enumerate(dense):
        if n and dense[n - 1][:4] == e[:4]:
            _duplicate(e, dense[n - 1][5])
        if e[4] == 0.0:
            continue
        if (e[1], e[0]) != last:
            ai_dim[target[e[1] - 1]] += 1
            ai_idx.append(e[0])
            ai_nzs.append(0)
            last = (e[1], e[0])
        ai_nzs[-1] += 1
        ai_val.append(e[4] if e[0] == 0 else -e[4])
        ai_row.append(e[2] - 1)
        ai_col.append(e[3] - 1)
    p.ai_dim = ai_dim
    p.ai_idx = np.array(ai_idx, np.int32)
    p.ai_nzs = np.array(ai_nzs, np.int32)
    p.ai_val = np.array(ai_val, np.float64)
    p.ai_row = np.array(ai_row, np.int32)
    p.ai_col = np.array(ai_col, np.int32)
    return p


def parse_sdpa(text, dense=False):
    """SdpaProblem from the text of an SDPA problem (sparse format unless `dense`)."""
    tok = _Tokens(text)
    m, nblock, sizes, c = _header(tok)
    entries = (_dense_entries if dense else _sparse_entries)(tok, m, nblock, sizes)
    return SdpaProblem(_convert(m, nblock, sizes, c, entries), sizes)


def read_sdpa(source, dense=None):
    """Reads an SDPA problem. `source` is a path (str or os.PathLike), or the text
    itself (a str that holds a line break, or bytes). The dense format is read for
    paths ending in ".dat", the sparse format otherwise; `dense` overrides that.
    Returns an SdpaProblem; malformed data raises SdpaFormatError naming the line
    (and the path), a file that cannot be read OSError."""
    if isinstance(source, bytes):
        text, path = source.decode("utf-8", "replace"), None
    elif isinstance(source, str) and "\n" in source:
        text, path = source, None
    elif isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if os.path.isdir(path):
            raise IsADirectoryError("'%s' is a directory" % path)
        with open(path, "r", encoding="utf-8", errors="replace") as fh:
            text = fh.read()
    else:
        raise TypeError("source must be a path or the text of an SDPA problem, not %s"
                        % type(source).__name__)
    if dense is None:
        dense = path is not None and path.endswith(".dat")
    try:
        return parse_sdpa(text, dense)
    except SdpaFormatError as e:
        if path is None:
            raise
        raise SdpaFormatError("%s: %s" % (path, e)) from None
