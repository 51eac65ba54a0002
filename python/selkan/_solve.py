"""One call of sdp_solve or bmi_solve: the arrays handed over, the results read
back into a Result, or a SolverError for a call that produced none."""

import os
import re
import sys
import time
import warnings as _warnings

import numpy as np

from . import _dimacs
from ._library import library
from ._options import DEFAULT_ACCURACY

# The result codes of the C interface and their texts (those of the command line).
RESULT_MEANINGS = {
    0: "success",
    1: "stopped on a Cholesky failure",
    2: "no progress",
    3: "line search failed",
    4: "iteration limit reached",
    5: "invalid ioptions",
    6: "out of memory",
    7: "solver error",
}


def result_meaning(code):
    """The text of a result code ("success", "no progress", ...)."""
    return RESULT_MEANINGS.get(code, "unknown result")


class SolverError(RuntimeError):
    """A call that returned no results (result codes 5, 6, 7). `code` is the result
    code, `meaning` its text, `solver_message` what the solver printed about the
    failure (empty if it printed nothing), `output` all of its text."""

    def __init__(self, solver, code, solver_message, output):
        self.solver = solver
        self.code = code
        self.meaning = result_meaning(code)
        self.solver_message = solver_message
        self.output = output
        text = "%s: result %d (%s)" % (solver, code, self.meaning)
        if solver_message:
            text += ": " + solver_message
        super().__init__(text)


class SolverWarning(UserWarning):
    """A warning of the solver (an option replaced by the nearest admitted value)
    while its output was not shown."""


# The solver prints an error as "MORVIK Error: " + message, then the failure line.
_ERROR = re.compile(r"MORVIK Error:\s*(.*?)\s*(?=MORVIK Error:|SELKAN failed\.|"
                    r"MORVIK failed\.|\Z)", re.S)
_WARNING = re.compile(r"Warning:\s*(.*?)\s*(?:\n|\Z)")


def solver_messages(output):
    """The error messages and the warnings in the solver's text."""
    errors = [" ".join(m.split()) for m in _ERROR.findall(output) if m.strip()]
    warnings = [" ".join(m.split()) for m in _WARNING.findall(output) if m.strip()]
    return errors, warnings


class Result:
    """The answer of one solve.

    x                  the final point
    objective          f(x) as the solver reports it
    code, message      the result code and its text; success is code == 0. Codes 1 to
                       4 ("stopped on a Cholesky failure", "no progress", "line search
                       failed", "iteration limit reached") come with results that may
                       be useful but are not guaranteed; check dimacs/answer.
    u                  multipliers of the linear constraints (one per row of A)
    U                  multipliers of the matrix blocks, one symmetric matrix each
    u_flat             the multipliers as the C interface returns them
    iresults           [outer iterations, Newton steps, line-search steps, seconds]
    fresults           [stopping measure, feasibility (linear, matrix), complementary
                       slackness (linear, matrix)]
    dimacs             err1 ... err6 computed here from the data, x, u and U
    dual_objective     <F_0,Y> in SDPA's terms (the Lagrangian for a BMI)
    answer, missed     "optimal", "reduced accuracy" or "failed" against `accuracy`,
                       and the measures (1 to 6) that decided it
    output             the solver's text (also when it was not shown)
    warnings           the solver's warnings
    solver_message     the solver's message about an early stop (codes 1 to 4)
    wall_seconds       wall-clock time of the call
    """

    def __init__(self):
        self.solver = None
        self.x = None
        self.objective = float("nan")
        self.code = -1
        self.message = ""
        self.u = None
        self.U = []
        self.u_flat = None
        self.iresults = np.zeros(4, dtype=np.int64)
        self.fresults = np.zeros(5)
        self.dimacs = np.full(6, np.nan)
        self.dual_objective = float("nan")
        self.accuracy = DEFAULT_ACCURACY
        self.answer = "failed"
        self.missed = []
        self.output = ""
        self.warnings = []
        self.solver_message = ""
        self.wall_seconds = 0.0
        self.Y = None      # solve_sdpa: SDPA's dual matrix block by block
        self.sdpa = None   # solve_sdpa: the SdpaProblem

    @property
    def success(self):
        return self.code == 0

    @property
    def outer_iterations(self):
        return int(self.iresults[0])

    @property
    def newton_iterations(self):
        return int(self.iresults[1])

    @property
    def line_search_steps(self):
        return int(self.iresults[2])

    @property
    def seconds(self):
        """Whole seconds of the outer method, as the solver counts them."""
        return int(self.iresults[3])

    @property
    def stopping_measure(self):
        return float(self.fresults[0])

    @property
    def feasibility(self):
        """(linear constraints, matrix constraints)"""
        return float(self.fresults[1]), float(self.fresults[2])

    @property
    def complementarity(self):
        """(linear constraints, matrix constraints)"""
        return float(self.fresults[3]), float(self.fresults[4])

    def __getitem__(self, name):
        # result["x"] reads like the dictionaries of other solvers.
        try:
            return getattr(self, name)
        except AttributeError:
            raise KeyError(name)

    def __repr__(self):
        e = self.dimacs
        return ("<%s result %d (%s): objective %.10e, %d outer / %d Newton iterations, "
                "DIMACS %.1e %.1e %.1e %.1e %.1e %.1e, answer %s>"
                % (self.solver, self.code, self.message, self.objective,
                   self.outer_iterations, self.newton_iterations,
                   e[0], e[1], e[2], e[3], e[4], e[5], self.answer))


def _address(a):
    return a.ctypes.data if a.size else None


def _i32(a):
    return np.ascontiguousarray(a, dtype=np.int32)


def _f64(a):
    return np.ascontiguousarray(a, dtype=np.float64)


def run(p, x0, settings, stream=None):
    """Solves problem `p` (a Problem) from x0 with the Settings `settings`.
    Returns a Result or raises SolverError. The text goes to `stream` (default: the
    sys.stdout of the moment) unless the settings silence it."""
    solver = "morvik" if p.kind == "bmi" else "selkan"
    lib = library(solver)
    x = _f64(np.array(x0, dtype=np.float64, copy=True))
    u = np.zeros(p.u_length)
    f = np.zeros(1)
    info = np.full(1, -1, dtype=np.int32)
    iresults = np.zeros(4, dtype=np.int32)
    fresults = np.zeros(5)
    ioptions = _i32(settings.ioptions)
    # The solver prints its error and warning messages only at output level 1 and
    # above; a silent call still runs at level 1 so that an exception can carry the
    # message, and its text is kept but not shown.
    if ioptions[3] == 0:
        ioptions[3] = 1
    foptions = _f64(settings.foptions)
    arrays = dict(msizes=_i32(p.msizes), fobj=_f64(p.fobj), ci=_f64(p.ci),
                  bi_dim=_i32(p.bi_dim), bi_idx=_i32(p.bi_idx), bi_val=_f64(p.bi_val),
                  ai_dim=_i32(p.ai_dim), ai_idx=_i32(p.ai_idx), ai_nzs=_i32(p.ai_nzs),
                  ai_val=_f64(p.ai_val), ai_col=_i32(p.ai_col), ai_row=_i32(p.ai_row))
    a = {k: _address(v) for k, v in arrays.items()}
    head = [p.vars, p.constr, p.mconstr, a["msizes"], f.ctypes.data, x.ctypes.data, None,
            _address(u), a["fobj"]]
    middle = [a["ci"], a["bi_dim"], a["bi_idx"], a["bi_val"], a["ai_dim"], a["ai_idx"],
              a["ai_nzs"], a["ai_val"], a["ai_col"], a["ai_row"]]
    tail = [ioptions.ctypes.data, foptions.ctypes.data, iresults.ctypes.data,
            fresults.ctypes.data, info.ctypes.data]
    if solver == "selkan":
        args = head + middle + tail
    else:
        q = dict(q_col=_i32(p.q_col), q_row=_i32(p.q_row), q_val=_f64(p.q_val))
        k = dict(ki_dim=_i32(p.ki_dim), ki_idx=_i32(p.ki_idx), kj_idx=_i32(p.kj_idx),
                 ki_nzs=_i32(p.ki_nzs), ki_val=_f64(p.ki_val), ki_col=_i32(p.ki_col),
                 ki_row=_i32(p.ki_row))
        arrays.update(q)
        arrays.update(k)
        quad = [len(p.q_val), _address(q["q_col"]), _address(q["q_row"]), _address(q["q_val"])]
        # No bilinear terms at all is told by null arrays.
        if p.has_bilinear:
            terms = [_address(k[n]) for n in ("ki_dim", "ki_idx", "kj_idx", "ki_nzs",
                                              "ki_val", "ki_col", "ki_row")]
        else:
            terms = [None] * 7
        args = head + quad + middle + terms + tail
    if not settings.shown:
        stream = None
    elif stream is None:
        stream = sys.stdout
    started = time.perf_counter()
    status, output = lib.call(args, stream)
    wall = time.perf_counter() - started
    del arrays  # held until here: the C library reads them during the call

    code = int(info[0])
    errors, warnings = solver_messages(output)
    if warnings and not settings.shown:
        level = _caller_level()
        for w in warnings:
            _warnings.warn("%s: %s" % (solver, w), SolverWarning, stacklevel=level)
    if code not in (0, 1, 2, 3, 4):
        raise SolverError(solver, code, " ".join(errors), output)
    if (status == 0) != (code == 0):
        raise SolverError(solver, 7, "the solver returned status %d with result code %d"
                          % (status, code), output)

    r = Result()
    r.solver = solver
    r.code = code
    r.message = result_meaning(code)
    r.x = x
    r.objective = float(f[0])
    r.u_flat = u
    r.u = u[:p.constr].copy()
    r.U = unpack_blocks(u[p.constr:], p.msizes)
    r.iresults = iresults.astype(np.int64)
    r.fresults = fresults.copy()
    r.output = output
    r.warnings = warnings
    r.solver_message = " ".join(errors)
    r.wall_seconds = wall
    r.accuracy = settings.accuracy
    d = _dimacs.dimacs_errors(p, x, r.u, r.U)
    r.dimacs = d.err
    r.dual_objective = d.dual_objective
    r.answer, r.missed = _dimacs.classify(True, d.err, settings.accuracy)
    return r


def _caller_level():
    """The stacklevel of warnings.warn that names the first caller outside this
    package (the user's call of sdp, solve_sdpa, bmi or cvxopt_sdp)."""
    here = os.path.dirname(os.path.abspath(__file__))
    frame = sys._getframe(1)
    level = 1
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == here:
        frame = frame.f_back
        level += 1
    return level


def unpack_blocks(values, msizes):
    """Symmetric matrices from their upper triangles stored row by row, one after
    the other."""
    out = []
    pos = 0
    for m in msizes:
        m = int(m)
        count = m * (m + 1) // 2
        M = np.zeros((m, m))
        iu = np.triu_indices(m)
        M[iu] = values[pos:pos + count]
        M.T[iu] = values[pos:pos + count]
        out.append(M)
        pos += count
    return out
