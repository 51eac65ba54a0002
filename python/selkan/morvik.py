"""morvik: bilinear matrix inequalities from Python (ctypes over libmorvik.so).

    minimize    c'x + x'Qx
    subject to  A x <= b
                A_k(x) = A_k0 + sum_j x_j A_kj + sum_(i,j) x_i x_j K_kij  <= 0
                                                      (negative semidefinite)

The variables are numbered x_1 ... x_n as in the blocks, whose list index j >= 1 is
the matrix of x_j; x_j is x[j-1] of the NumPy vector.
"""

import numpy as np

from ._options import parse_options
from ._problem import as_vector, build_bmi
from ._solve import run

__all__ = ["bmi"]


def bmi(c, blocks, K=None, Q=None, A=None, b=None, x0=None, **options):
    """Solves the BMI problem above with morvik.

    c        linear objective, n values
    blocks   the linear part of the matrix constraints, as for selkan.sdp: per block
             the list [A_k0, A_k1, ..., A_kn] (None for a zero matrix) or a dict
             {j: A_kj}
    K        bilinear terms: one entry per block, None or a dict {(i, j): K_kij}
             with 1-based variable numbers (the term x_i x_j K_kij; i = j gives
             x_i^2 K_kii); a pair may be given once, in either order
    Q        quadratic objective x'Qx, a symmetric n x n matrix
    A, b     linear constraints A x <= b
    x0       starting point (default zeros; a BMI problem is not convex, so the
             start matters)
    options  solver options by name, as for selkan.sdp; morvik has 12 integer
             options, so direct_restart, auto_scale and fast_inner do not exist here

    Returns a Result. Its DIMACS measures are those of the problem linearized at x
    (see selkan._dimacs): err1 is the gradient of the Lagrangian, err2 and err4 the
    cone violations of the multipliers and of x, err6 (and err5) the
    complementarity.
    """
    settings = parse_options(options, "morvik")
    p = build_bmi(c, blocks, K, Q, A, b)
    x = np.zeros(p.vars) if x0 is None else as_vector("x0", x0, p.vars)
    return run(p, x, settings)
