"""selkan: linear semidefinite programs from Python (ctypes over libselkan.so).

    minimize    c'x
    subject to  A x <= b                                   (linear, row by row)
                A_k(x) = A_k0 + sum_j x_j A_kj  <= 0       (negative semidefinite)

Functions:
    sdp(c, blocks, A=None, b=None, x0=None, **options)     the problem from matrices
    solve_sdpa(source, dense=None, **options)              an SDPA problem (path or text)
    read_sdpa(source, dense=None)                          the SDPA data, not solved
    cvxopt_sdp(c, Gl, hl, Gs, hs, A, b, primalstart=None, **options)
                                                           cvxopt.solvers.sdp's call
    selkan.morvik.bmi(...)                                 bilinear matrix inequalities

The solver's options are those of the command line by name (``--max-outer 20`` is
``max_outer=20``); see options_help(). The answer is a Result; a call that produces
none raises SolverError, bad data ValueError/TypeError naming the argument.

Output: the solver's text is written to sys.stdout (so it shows in Jupyter) while
the solve runs, as far as the output level asks (default 2, the iteration table);
``quiet=True`` or ``output_level=0`` shows nothing. The text is also kept in
Result.output. The C library's output switch and sink are process-wide: importing
this package and solving registers its sink there (see selkan._library).

The full reference is python/README.md.
"""

import numpy as np

from ._library import library_dirs, library_path
from ._options import OPTIONS, OptionError, options_help, parse_options
from ._problem import build_sdp, as_vector
from ._sdpa import SdpaFormatError, SdpaProblem, read_sdpa
from ._solve import (RESULT_MEANINGS, Result, SolverError, SolverWarning, result_meaning,
                     run)

__version__ = "2.2"

# The public classes show as selkan.Result, selkan.SolverError, ... in messages.
for _cls in (Result, SolverError, SolverWarning, SdpaFormatError, SdpaProblem, OptionError):
    _cls.__module__ = __name__
del _cls

__all__ = [
    "sdp", "solve_sdpa", "read_sdpa", "cvxopt_sdp", "Result", "SolverError", "SolverWarning",
    "SdpaFormatError", "SdpaProblem", "result_meaning", "RESULT_MEANINGS", "options_help",
    "library_path", "library_dirs", "morvik", "OPTIONS", "OptionError",
]


def _start(x0, vars):
    if x0 is None:
        return np.zeros(vars)
    return as_vector("x0", x0, vars)


def sdp(c, blocks, A=None, b=None, x0=None, **options):
    """Solves  minimize c'x  subject to  A x <= b  and, for every block k,
    A_k0 + sum_j x_j A_kj negative semidefinite.

    c        objective, n values
    blocks   one entry per matrix constraint: the list [A_k0, A_k1, ..., A_kn] of
             n + 1 symmetric matrices (NumPy arrays, scipy.sparse matrices or
             cvxopt matrices; None for a zero matrix), or a dict {j: A_kj} of the
             matrices that are not zero (j = 0 the constant term, j >= 1 the matrix
             of x_j, that is of x[j-1]), or an array of shape (n + 1, m, m)
    A, b     linear constraints A x <= b (A: m x n, dense or sparse); the solver's
             form is g_i(x) = a_i'x - b_i <= 0
    x0       starting point (default zeros)
    options  solver options by name (options_help()), e.g. max_outer=100,
             pbm_eps=1e-9, output_level=0, quiet=True, accuracy=1e-7

    Returns a Result (x, objective, code, message, u, U, iresults, fresults, dimacs,
    answer, ...). The sign convention makes U_k positive semidefinite and u >= 0 at
    a solution: c + A'u + (<A_kj, U_k>)_j = 0.
    """
    settings = parse_options(options, "selkan")
    p = build_sdp(c, blocks, A, b)
    return run(p, _start(x0, p.vars), settings)


def solve_sdpa(source, dense=None, x0=None, **options):
    """Solves an SDPA problem, given as a path or as its text (see read_sdpa).

    SDPA's  minimize c'x  s.t.  sum_i F_i x_i - F_0 positive semidefinite  is solved
    as A_0 = F_0, A_i = -F_i; the diagonal blocks become linear constraints. The
    Result has the attribute Y: SDPA's dual matrix block by block (a diagonal block
    as the vector of its diagonal), and sdpa, the SdpaProblem. The DIMACS measures
    are those the command line prints for the same file."""
    settings = parse_options(options, "selkan")
    data = read_sdpa(source, dense)
    r = run(data.problem, _start(x0, data.problem.vars), settings)
    r.Y = data.sdpa_multipliers(r.u, r.U)
    r.sdpa = data
    return r


def cvxopt_sdp(c, Gl=None, hl=None, Gs=None, hs=None, A=None, b=None, primalstart=None,
               **options):
    """cvxopt.solvers.sdp's problem and answer, solved by selkan; see
    selkan._cvxopt.cvxopt_sdp for the mapping."""
    from ._cvxopt import cvxopt_sdp as solve
    return solve(c, Gl, hl, Gs, hs, A, b, primalstart, **options)


from . import morvik  # noqa: E402  (morvik uses the names above)
