"""Random SDPs in CVXOPT's form with known strictly feasible primal and dual points,
for the tests and python/bench/equalities.py."""

import numpy as np


def random_sdp(seed, n, msizes, ml, p):
    """An SDP in CVXOPT's form with a strictly feasible primal point (x_f with positive
    definite slacks) and a strictly feasible dual point (zl > 0, zs positive
    definite), so both optima exist and are equal. NumPy arrays."""
    rng = np.random.default_rng(seed)
    x_f = rng.standard_normal(n)
    Gs, hs = [], []
    for m in msizes:
        G = np.zeros((m * m, n))
        for j in range(n):
            B = rng.standard_normal((m, m))
            G[:, j] = (B + B.T).reshape(-1, order="F")
        S = rng.standard_normal((m, m))
        hs.append((G @ x_f).reshape((m, m), order="F") + S @ S.T + np.eye(m))
        Gs.append(G)
    Gl = rng.standard_normal((ml, n))
    hl = Gl @ x_f + rng.random(ml) + 0.1
    A = rng.standard_normal((p, n))
    b = A @ x_f
    c = -Gl.T @ (rng.random(ml) + 0.1) - A.T @ rng.standard_normal(p)
    for G, m in zip(Gs, msizes):
        Z = rng.standard_normal((m, m))
        c -= G.T @ (Z @ Z.T + np.eye(m)).reshape(-1, order="F")
    return dict(c=c, Gl=Gl if ml else None, hl=hl if ml else None, Gs=Gs, hs=hs,
                A=A if p else None, b=b if p else None)
