"""morvik through selkan.morvik.bmi: BMI problems with known answers, the static
output feedback of examples/morvik_demo.m with its optimum checked independently by
CVXOPT, and the bad inputs of the bilinear and quadratic terms."""

import numpy as np
import pytest

import selkan
from selkan import morvik


def hyperbola():
    # minimize x1 + x2 subject to 1 - x1 x2 <= 0 (a 1x1 BMI) and x1, x2 >= 0.
    return dict(c=[1.0, 1.0], blocks=[[np.array([[1.0]]), None, None]],
                K=[{(1, 2): [[-1.0]]}], A=-np.eye(2), b=[0.0, 0.0])


def test_hyperbola_corner():
    r = morvik.bmi(x0=[2.0, 0.5], quiet=True, **hyperbola())
    assert r.code == 0 and r.solver == "morvik"
    np.testing.assert_allclose(r.x, [1.0, 1.0], atol=1e-4)
    assert r.objective == pytest.approx(2.0, abs=1e-6)
    assert 1.0 - r.x[0] * r.x[1] <= 1e-6
    # At the corner the multiplier of the BMI is 1 (the gradient c = (1, 1) against
    # the constraint's gradient -(x2, x1)); the bounds x >= 0 are inactive.
    assert r.U[0][0, 0] == pytest.approx(1.0, abs=1e-4)
    np.testing.assert_allclose(r.u, 0.0, atol=1e-6)
    assert r.answer == "optimal"


def test_unconstrained_quadratic():
    # minimize -x1 - 2 x2 + x'Qx with Q = [2 0.5; 0.5 1]: x = -(2Q)^-1 c = (0, 1).
    Q = np.array([[2.0, 0.5], [0.5, 1.0]])
    r = morvik.bmi([-1.0, -2.0], [], Q=Q, x0=[3.0, -4.0], quiet=True)
    assert r.code == 0
    np.testing.assert_allclose(r.x, [0.0, 1.0], atol=1e-7)
    assert r.objective == pytest.approx(-1.0, abs=1e-10)
    assert r.outer_iterations == 1
    assert r.dimacs[0] <= 1e-7  # the gradient c + 2Qx


def test_bmi_without_bilinear_terms_is_the_sdp():
    blocks = [[-np.array([[0.0, 1.0], [1.0, 0.0]]), -np.diag([1.0, 0.0]), -np.diag([0.0, 1.0])]]
    s = selkan.sdp([1, 1], blocks, A=[[-1.0, 0.0]], b=[-2.0], quiet=True)
    b = morvik.bmi([1, 1], blocks, A=[[-1.0, 0.0]], b=[-2.0], quiet=True)
    assert b.code == 0
    assert b.objective == pytest.approx(s.objective, abs=1e-7)
    np.testing.assert_allclose(b.x, s.x, atol=1e-6)
    np.testing.assert_allclose(b.dimacs, s.dimacs, atol=1e-6)


# The static output feedback of examples/morvik_demo.m: x' = A x + B u, y = C x, u = K y;
# minimize K^2 subject to (A + BKC)'P + P(A + BKC) + I <= 0 and I <= P <= 10 I.
A_SYS = np.array([[0.0, 1.0], [1.0, 0.0]])
B_SYS = np.array([[0.0], [1.0]])
C_SYS = np.array([[1.0, 1.0]])
S_BASIS = [np.array([[1.0, 0.0], [0.0, 0.0]]), np.array([[0.0, 1.0], [1.0, 0.0]]),
           np.array([[0.0, 0.0], [0.0, 1.0]])]


def feedback_problem():
    lyap = [A_SYS.T @ S + S @ A_SYS for S in S_BASIS]
    bil = [C_SYS.T @ B_SYS.T @ S + S @ B_SYS @ C_SYS for S in S_BASIS]
    blocks = [{0: np.eye(2), 2: lyap[0], 3: lyap[1], 4: lyap[2]},
              {0: -10 * np.eye(2), 2: S_BASIS[0], 3: S_BASIS[1], 4: S_BASIS[2]},
              {0: np.eye(2), 2: -S_BASIS[0], 3: -S_BASIS[1], 4: -S_BASIS[2]}]
    K = [{(1, 2): bil[0], (1, 3): bil[1], (1, 4): bil[2]}, None, None]
    Q = np.zeros((4, 4))
    Q[0, 0] = 1.0
    return dict(c=np.zeros(4), blocks=blocks, K=K, Q=Q)


def lyapunov_margin(gain):
    """The least t with (A_K'P + P A_K + I <= t I, I <= P <= 10 I) for the closed loop
    A_K = A + B gain C, by CVXOPT: the gain is feasible exactly when t <= 0."""
    pytest.importorskip("cvxopt")
    from cvxopt import matrix, solvers
    AK = A_SYS + gain * B_SYS @ C_SYS
    vec = lambda M: M.reshape(-1, order="F")  # noqa: E731
    # Variables (p11, p12, p22, t); each block as CVXOPT's  hs - Gs v  >= 0.
    G1 = np.column_stack([vec(AK.T @ S + S @ AK) for S in S_BASIS] + [vec(-np.eye(2))])
    G2 = np.column_stack([vec(-S) for S in S_BASIS] + [np.zeros(4)])
    G3 = np.column_stack([vec(S) for S in S_BASIS] + [np.zeros(4)])
    sol = solvers.sdp(matrix([0.0, 0.0, 0.0, 1.0]),
                      Gs=[matrix(G1), matrix(G2), matrix(G3)],
                      hs=[matrix(-np.eye(2)), matrix(-np.eye(2)), matrix(10 * np.eye(2))],
                      options={"show_progress": False, "abstol": 1e-9, "reltol": 1e-9,
                               "feastol": 1e-9})
    assert sol["status"] == "optimal"
    return sol["primal objective"]


def test_static_output_feedback_finds_the_least_stabilizing_gain():
    r = morvik.bmi(x0=[-3.0, 2.0, 0.0, 2.0], quiet=True, **feedback_problem())
    assert r.code == 0
    gain = r.x[0]
    assert r.objective == pytest.approx(gain ** 2, rel=1e-9)
    poles = np.linalg.eigvals(A_SYS + gain * B_SYS @ C_SYS)
    assert np.max(poles.real) < 0
    # The certificate: every block negative semidefinite at x.
    P = np.array([[r.x[1], r.x[2]], [r.x[2], r.x[3]]])
    AK = A_SYS + gain * B_SYS @ C_SYS
    assert np.linalg.eigvalsh(AK.T @ P + P @ AK + np.eye(2))[-1] <= 1e-6
    assert 1 - 1e-6 <= np.linalg.eigvalsh(P)[0] and np.linalg.eigvalsh(P)[-1] <= 10 + 1e-6
    # The optimum: the gain is feasible (margin 0) and one a little closer to zero is
    # not, by an independent solver.
    assert lyapunov_margin(gain) <= 1e-6
    assert lyapunov_margin(gain * (1 - 1e-4)) > 0
    assert r.dimacs[0] <= 1e-6 and r.dimacs[3] <= 1e-6


BAD_TERMS = [
    (dict(K=[{(0, 1): [[-1.0]]}]), ValueError, "variable numbers run from 1 to 2"),
    (dict(K=[{(1, 3): [[-1.0]]}]), ValueError, "variable numbers run from 1 to 2"),
    (dict(K=[{(1, 2): [[-1.0]], (2, 1): [[1.0]]}]), ValueError, "given twice"),
    (dict(K=[{(1, 2): np.eye(2)}]), ValueError, "order 2, expected 1"),
    (dict(K=[{(1, 2): [[np.nan]]}]), ValueError, "K[0][(1, 2)] contains NaN"),
    (dict(K=[{1: [[1.0]]}]), TypeError, "not a pair"),
    (dict(K=[]), ValueError, "K has 0 entries, expected one per block (1)"),
    (dict(K={(1, 2): [[-1.0]]}), TypeError, "one entry per block"),
    (dict(Q=np.eye(3)), ValueError, "Q has order 3, expected 2"),
    (dict(Q=np.array([[1.0, 2.0], [0.0, 1.0]])), ValueError, "Q is not symmetric"),
]


@pytest.mark.parametrize("change,exc,message", BAD_TERMS, ids=[m for _, _, m in BAD_TERMS])
def test_bad_terms(change, exc, message):
    args = hyperbola()
    args.update(change)
    with pytest.raises(exc) as info:
        morvik.bmi(quiet=True, **args)
    assert message in str(info.value)
