"""selkan.cvxopt_sdp against cvxopt.solvers.sdp on the same random feasible SDPs:
the same objectives, multipliers that solve CVXOPT's dual, and CVXOPT's dictionary."""

import numpy as np
import pytest
import scipy.sparse as sp

import selkan
from random_sdp import random_sdp

cvxopt = pytest.importorskip("cvxopt")
from cvxopt import matrix, solvers, spmatrix  # noqa: E402

CVXOPT_OPTIONS = {"show_progress": False, "abstol": 1e-9, "reltol": 1e-9, "feastol": 1e-9}
TIGHT = dict(pbm_eps=1e-9, quiet=True)


def to_cvxopt(prob, sparse=False):
    def dense(M):
        return None if M is None else matrix(np.asarray(M, dtype=float))

    def conv(M):
        if M is None or not sparse:
            return dense(M)
        C = sp.coo_matrix(M)
        return spmatrix(C.data.tolist(), C.row.tolist(), C.col.tolist(), C.shape)

    out = dict(c=dense(prob["c"].reshape(-1, 1)), Gl=conv(prob["Gl"]),
               hl=None if prob["hl"] is None else dense(prob["hl"].reshape(-1, 1)),
               Gs=[conv(G) for G in prob["Gs"]], hs=[dense(h) for h in prob["hs"]],
               A=conv(prob["A"]), b=None if prob["b"] is None else dense(prob["b"].reshape(-1, 1)))
    return out


def cvxopt_args(d):
    # cvxopt.solvers.sdp takes Gl, hl, A, b only when there are such constraints.
    return {k: v for k, v in d.items() if v is not None}


CASES = [
    # (seed, n, block orders, linear inequalities, equalities)
    (1, 5, [3], 0, 0),
    (2, 6, [3, 4], 3, 0),
    (3, 6, [3, 4], 3, 2),
    (4, 8, [2, 3, 2], 4, 1),
    (5, 4, [5], 2, 3),
    (6, 10, [6], 0, 0),
]


@pytest.mark.parametrize("seed,n,ms,ml,p", CASES, ids=["seed%d" % c[0] for c in CASES])
def test_same_optimum_as_cvxopt(seed, n, ms, ml, p):
    prob = to_cvxopt(random_sdp(seed, n, ms, ml, p))
    ref = solvers.sdp(options=CVXOPT_OPTIONS, **cvxopt_args(prob))
    assert ref["status"] == "optimal"
    sol = selkan.cvxopt_sdp(**cvxopt_args(prob), **TIGHT)
    assert sol["status"] == "optimal", sol["selkan"]
    for key in ("primal objective", "dual objective"):
        assert abs(sol[key] - ref[key]) <= 1e-6 * max(1.0, abs(ref[key])), key
    # A random SDP has one solution and one dual solution: the points agree too.
    np.testing.assert_allclose(np.array(sol["x"]), np.array(ref["x"]), atol=1e-4, rtol=1e-4)
    for Z, Zref in zip(sol["zs"], ref["zs"]):
        np.testing.assert_allclose(np.array(Z), np.array(Zref), atol=1e-4, rtol=1e-4)
    np.testing.assert_allclose(np.array(sol["zl"]), np.array(ref["zl"]), atol=1e-4, rtol=1e-4)
    np.testing.assert_allclose(np.array(sol["y"]), np.array(ref["y"]), atol=1e-4, rtol=1e-4)
    # CVXOPT's optimality conditions, by the dictionary's own measures.
    assert sol["dual infeasibility"] <= 1e-7
    assert sol["primal infeasibility"] <= 1e-7
    assert abs(sol["gap"]) <= 1e-6 * max(1.0, abs(sol["primal objective"]))
    assert sol["dual slack"] >= -1e-9 and sol["primal slack"] >= -1e-7


def test_dictionary_has_cvxopt_keys_and_types():
    prob = to_cvxopt(random_sdp(3, 6, [3, 4], 3, 2))
    ref = solvers.sdp(options=CVXOPT_OPTIONS, **cvxopt_args(prob))
    sol = selkan.cvxopt_sdp(**cvxopt_args(prob), quiet=True)
    assert set(ref) <= set(sol)
    assert isinstance(sol["selkan"], selkan.Result)
    for key in ("x", "sl", "y", "zl"):
        assert isinstance(sol[key], matrix) and sol[key].size == ref[key].size, key
    for key in ("ss", "zs"):
        assert [M.size for M in sol[key]] == [M.size for M in ref[key]]
        assert all(isinstance(M, matrix) for M in sol[key])
    # The slacks are those of CVXOPT's equations at x: Gl x + sl = hl, mat(Gs x) + ss = hs.
    x = np.array(sol["x"]).ravel()
    Gl, hl = np.array(prob["Gl"]), np.array(prob["hl"]).ravel()
    np.testing.assert_allclose(np.array(sol["sl"]).ravel(), hl - Gl @ x, atol=1e-12)
    for G, h, S in zip(prob["Gs"], prob["hs"], sol["ss"]):
        m = h.size[0]
        np.testing.assert_allclose(np.array(S), np.array(h) - (np.array(G) @ x).reshape((m, m),
                                   order="F"), atol=1e-10)
    A, b = np.array(prob["A"]), np.array(prob["b"]).ravel()
    np.testing.assert_allclose(A @ x, b, atol=1e-10)  # equalities eliminated: exact


@pytest.mark.parametrize("kind", ["numpy", "scipy", "cvxopt sparse"])
def test_every_kind_of_matrix_gives_the_same_answer(kind):
    prob = random_sdp(4, 8, [2, 3, 2], 4, 1)
    base = selkan.cvxopt_sdp(**prob, quiet=True)
    if kind == "scipy":
        args = dict(prob, Gl=sp.csr_matrix(prob["Gl"]), Gs=[sp.csc_matrix(G) for G in prob["Gs"]],
                    A=sp.csr_matrix(prob["A"]))
    elif kind == "cvxopt sparse":
        args = cvxopt_args(to_cvxopt(prob, sparse=True))
    else:
        args = prob
    sol = selkan.cvxopt_sdp(**args, quiet=True)
    # NumPy in, NumPy out; cvxopt in, cvxopt out.
    assert isinstance(sol["x"], matrix if kind.startswith("cvxopt") else np.ndarray)
    np.testing.assert_allclose(np.array(sol["x"]).ravel(), base["x"], rtol=1e-12, atol=1e-12)


def test_only_lower_triangles_are_read():
    # CVXOPT reads the lower triangles of hs and of the columns of Gs ('L' storage):
    # whatever stands above the diagonal does not change the problem.
    prob = random_sdp(2, 6, [3, 4], 3, 0)
    garbled = dict(prob)
    garbled["hs"] = [h + np.triu(np.full(h.shape, 7.0), 1) for h in prob["hs"]]
    Gs = []
    for G, h in zip(prob["Gs"], prob["hs"]):
        m = h.shape[0]
        upper = np.triu(np.ones((m, m)), 1).reshape(-1, order="F") > 0
        G = G.copy()
        G[upper, :] += 3.0
        Gs.append(G)
    garbled["Gs"] = Gs
    a = selkan.cvxopt_sdp(**prob, quiet=True)
    b = selkan.cvxopt_sdp(**garbled, quiet=True)
    np.testing.assert_array_equal(a["x"], b["x"])
    ref = solvers.sdp(options=CVXOPT_OPTIONS, **cvxopt_args(to_cvxopt(garbled)))
    assert abs(b["primal objective"] - ref["primal objective"]) <= 1e-6 * abs(ref["primal objective"])


def test_equalities_as_pairs_reach_the_same_optimum():
    prob = random_sdp(3, 6, [3, 4], 3, 2)
    elim = selkan.cvxopt_sdp(**prob, **TIGHT)
    pairs = selkan.cvxopt_sdp(**prob, equalities="pairs", **TIGHT)
    assert elim["status"] == pairs["status"] == "optimal"
    assert pairs["primal objective"] == pytest.approx(elim["primal objective"], rel=1e-6)
    np.testing.assert_allclose(pairs["y"], elim["y"], atol=1e-4)


def test_primal_start_and_options_are_used():
    prob = random_sdp(1, 5, [3], 0, 0)
    sol = selkan.cvxopt_sdp(**prob, primalstart={"x": np.ones(5)}, max_outer=3, quiet=True)
    assert sol["status"] == "unknown"
    assert sol["selkan"].code == 4 and sol["iterations"] == 3


@pytest.mark.parametrize("change,exc,words", [
    (dict(A=np.vstack([np.eye(6)[:1], np.eye(6)[:1]]), b=np.array([0.0, 1.0])), ValueError,
     ["A x = b has no solution"]),
    (dict(A=np.eye(6), b=np.zeros(6)), ValueError, ["nothing to optimize"]),
    (dict(hs=[np.eye(3)]), ValueError, ["Gs has 2 matrices but hs 1"]),
    (dict(Gl=np.ones((3, 5))), ValueError, ["Gl has 5 columns, expected 6"]),
    (dict(hl=None), ValueError, ["Gl and hl go together"]),
    (dict(Gs=[np.ones((9, 6)), np.ones((15, 6))]), ValueError, ["Gs[1] has shape (15, 6)"]),
    (dict(c=np.array([1.0, np.nan, 0, 0, 0, 0])), ValueError, ["c contains NaN"]),
    (dict(primalstart={"x": np.ones(5)}), ValueError, ["primalstart['x'] has 5 entries"]),
    (dict(equalities="drop"), ValueError, ["'eliminate' or 'pairs'"]),
    (dict(show_progress=False), selkan.OptionError, ["unknown option 'show_progress'"]),
])
def test_bad_arguments(change, exc, words):
    prob = random_sdp(2, 6, [3, 4], 3, 0)
    prob.update(change)
    with pytest.raises(exc) as info:
        selkan.cvxopt_sdp(**prob, quiet=True)
    for w in words:
        assert w in str(info.value)


def test_rank_deficient_equalities_are_fine():
    prob = random_sdp(3, 6, [3, 4], 3, 2)
    ref = selkan.cvxopt_sdp(**prob, **TIGHT)
    # The same equalities twice and their sum: rank 2 in 4 rows.
    A, b = prob["A"], prob["b"]
    doubled = dict(prob, A=np.vstack([A, A[0] + A[1], A]), b=np.concatenate([b, [b[0] + b[1]], b]))
    sol = selkan.cvxopt_sdp(**doubled, **TIGHT)
    assert sol["status"] == "optimal"
    assert sol["primal objective"] == pytest.approx(ref["primal objective"], rel=1e-9)
