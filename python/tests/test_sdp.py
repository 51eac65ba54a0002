"""Linear SDPs through selkan.sdp and selkan.solve_sdpa: known answers, the SDPLIB
problems of tests/data against their reference values, and the command line's
answers (point and DIMACS check) on the same files."""

import json
import math
import subprocess

import numpy as np
import pytest
import scipy.sparse as sp

import selkan
from conftest import data_file, example

SQRT5 = math.sqrt(5.0)


def pentagon_blocks():
    """Lovasz theta of C5 in the solver's form: x = (t, y_12, y_23, y_34, y_45, y_15),
    A(x) = J - t I + sum_e y_e (E_ij + E_ji) negative semidefinite."""
    edges = [(0, 1), (1, 2), (2, 3), (3, 4), (0, 4)]
    mats = [np.ones((5, 5)), -np.eye(5)]
    for i, j in edges:
        E = np.zeros((5, 5))
        E[i, j] = E[j, i] = 1.0
        mats.append(E)
    return [1, 0, 0, 0, 0, 0], [mats]


def test_pentagon_three_ways_agree():
    c, blocks = pentagon_blocks()
    from_file = selkan.solve_sdpa(example("pentagon.dat-s"), quiet=True)
    with open(example("pentagon.dat-s")) as fh:
        from_text = selkan.solve_sdpa(fh.read(), quiet=True)
    # Sparse blocks and the dict form state the same problem.
    sparse_blocks = [{j: sp.csr_matrix(M) for j, M in enumerate(blocks[0])}]
    direct = selkan.sdp(c, blocks, quiet=True)
    from_sparse = selkan.sdp(c, sparse_blocks, quiet=True)
    from_stack = selkan.sdp(c, [np.array(blocks[0])], quiet=True)  # one (n+1, m, m) array
    for r in (from_file, from_text, direct, from_sparse, from_stack):
        assert r.code == 0 and r.success and r.message == "success"
        assert r.objective == pytest.approx(SQRT5, rel=1e-7)
        assert r.x[0] == pytest.approx(SQRT5, rel=1e-7)
        np.testing.assert_allclose(r.x[1:], -(5 - SQRT5) / 2, rtol=1e-6)
        assert r.answer == "optimal"
    # The SDPA file states t I - J - sum y_e (E + E') >= 0, the same problem with the
    # same arrays: the answers are the same bit for bit.
    np.testing.assert_array_equal(from_file.x, direct.x)
    np.testing.assert_array_equal(from_file.x, from_text.x)
    np.testing.assert_array_equal(from_file.x, from_sparse.x)
    np.testing.assert_array_equal(from_file.x, from_stack.x)
    np.testing.assert_array_equal(from_file.U[0], direct.U[0])


def test_pentagon_multipliers_are_a_dual_solution():
    c, blocks = pentagon_blocks()
    r = selkan.sdp(c, blocks, quiet=True)
    (U,) = r.U
    np.testing.assert_array_equal(U, U.T)
    assert np.linalg.eigvalsh(U)[0] > -1e-9
    # Stationarity c + (<A_j, U>)_j = 0 and complementarity <A(x), U> = 0.
    grad = np.array(c, float) + np.array([np.sum(M * U) for M in blocks[0][1:]])
    np.testing.assert_allclose(grad, 0, atol=1e-8)
    Ax = blocks[0][0] + sum(xj * M for xj, M in zip(r.x, blocks[0][1:]))
    assert abs(np.sum(Ax * U)) < 1e-7
    assert np.linalg.eigvalsh(Ax)[-1] < 1e-7
    # trace U = 1 (the multiplier of t), the optimal dual of the theta SDP.
    assert np.trace(U) == pytest.approx(1.0, abs=1e-8)
    # The flat layout: the upper triangle row by row.
    iu = np.triu_indices(5)
    np.testing.assert_array_equal(r.u_flat, U[iu])


def test_hyperbola_with_a_linear_constraint():
    # minimize x1 + x2 subject to [x1 1; 1 x2] >= 0 and x1 >= 2, as -x1 <= -2.
    blocks = [[-np.array([[0.0, 1.0], [1.0, 0.0]]), -np.diag([1.0, 0.0]), -np.diag([0.0, 1.0])]]
    r = selkan.sdp([1, 1], blocks, A=[[-1.0, 0.0]], b=[-2.0], quiet=True)
    assert r.code == 0
    np.testing.assert_allclose(r.x, [2.0, 0.5], atol=1e-7)
    assert r.objective == pytest.approx(2.5, abs=1e-7)
    np.testing.assert_allclose(r.u, [0.75], atol=1e-6)
    np.testing.assert_allclose(r.U[0], [[0.25, -0.5], [-0.5, 1.0]], atol=1e-6)
    f = selkan.solve_sdpa(example("hyperbola.dat-s"), quiet=True)
    np.testing.assert_array_equal(f.x, r.x)
    # SDPA's Y block by block: the 2x2 block, then the diagonal block as a vector.
    np.testing.assert_array_equal(f.Y[0], r.U[0])
    np.testing.assert_array_equal(f.Y[1], r.u)
    assert f.sdpa.sdpa_struct == [2, -1]


def test_dense_sdpa_format_reads_the_same_problem():
    sparse = selkan.read_sdpa(example("pentagon.dat-s")).problem
    dense = selkan.read_sdpa(example("pentagon.dat")).problem
    for name in ("fobj", "ci", "msizes", "ai_dim", "ai_idx", "ai_nzs", "ai_val", "ai_row",
                 "ai_col"):
        np.testing.assert_array_equal(getattr(sparse, name), getattr(dense, name), err_msg=name)


# SDPLIB problems of tests/data with their reference values (tests/data/README.md).
# arch0 has a diagonal block (linear constraints); hinf1 has no strictly feasible point.
SDPLIB = [
    ("arch0", 5.665173e-01, 1e-6),
    ("control1", 1.7784627142e+01, 1e-6),
    ("hinf1", 2.03264e+00, 1e-4),
    ("qap5", -4.3600000000e+02, 1e-6),
    ("theta1", 2.3000000000e+01, 1e-6),
    ("truss1", -8.9999963000e+00, 1e-6),
]


@pytest.mark.parametrize("name,ref,tol", SDPLIB, ids=[t[0] for t in SDPLIB])
def test_sdplib_through_both_calls(name, ref, tol):
    r = selkan.solve_sdpa(data_file(name), quiet=True)
    assert r.code == 0, r.output
    assert abs(r.objective - ref) / max(1.0, abs(ref)) <= tol
    assert r.dimacs[3] <= 1e-6  # x feasible
    # The same data as the arguments of sdp(): the same arrays, so the same answer.
    d = selkan.read_sdpa(data_file(name))
    r2 = selkan.sdp(d.c, d.blocks, d.A, d.b, quiet=True)
    np.testing.assert_array_equal(r2.x, r.x)
    np.testing.assert_array_equal(r2.u_flat, r.u_flat)
    np.testing.assert_array_equal(r2.dimacs, r.dimacs)


CLI_CASES = [example("pentagon.dat-s"), example("hyperbola.dat-s"), data_file("arch0"),
             data_file("control1"), data_file("hinf1"), data_file("gpp100")]


@pytest.mark.parametrize("path", CLI_CASES, ids=lambda p: p.rsplit("/", 1)[-1])
def test_same_answer_and_check_as_the_command_line(cli, tmp_path, path):
    out = tmp_path / "r.json"
    # The command line's own defaults differ from the library's; --library-defaults
    # gives it the vectors solve_sdpa uses.
    subprocess.run([cli, "-q", "--library-defaults", "--json", str(out), path], check=False)
    ref = json.loads(out.read_text())
    r = selkan.solve_sdpa(path, quiet=True)
    assert r.code == ref["result_code"]
    assert r.message == ref["result"]
    # The same reading of the file and the same options give the same solve.
    np.testing.assert_array_equal(r.x, ref["x"])
    assert r.objective == ref["objective"]
    assert list(r.iresults[:3]) == ref["iresults"][:3]
    np.testing.assert_array_equal(r.fresults, ref["fresults"])
    y = [m[3] for m in ref["multipliers"]]
    mine = np.concatenate([Y if Y.ndim == 1 else Y[np.triu_indices(len(Y))] for Y in r.Y])
    np.testing.assert_array_equal(mine, y)
    # The DIMACS check, computed independently here and in C++ (NumPy's and the
    # command line's eigenvalue routines agree to rounding, about eps ||X||).
    np.testing.assert_allclose(r.dimacs, ref["dimacs"], rtol=1e-6, atol=1e-10)
    assert r.dual_objective == pytest.approx(ref["dual_objective"], rel=1e-12)
    assert r.answer == ref["class"]
    assert r.missed == ref["missed"]


def test_result_reports_counts_and_measures():
    r = selkan.solve_sdpa(example("pentagon.dat-s"), quiet=True)
    assert r.outer_iterations == r.iresults[0] > 0
    assert r.newton_iterations >= r.outer_iterations
    assert r.line_search_steps == r.iresults[2]
    assert r.seconds == r.iresults[3] >= 0
    assert r.stopping_measure == r.fresults[0]
    assert r.feasibility == (r.fresults[1], r.fresults[2])
    assert r.complementarity == (r.fresults[3], r.fresults[4])
    assert r.wall_seconds > 0
    assert r["x"] is r.x
    assert "result 0 (success)" in repr(r)


def test_iteration_limit_returns_results_with_its_code():
    r = selkan.solve_sdpa(example("pentagon.dat-s"), max_outer=2, quiet=True)
    assert r.code == 4
    assert not r.success
    assert r.message == "iteration limit reached"
    assert r.outer_iterations == 2
    assert "iterations counter" in r.solver_message
    assert r.answer != "optimal"
    assert np.all(np.isfinite(r.x))


@pytest.mark.parametrize("options", [
    dict(hessian="sparse"), dict(hessian="dense"), dict(line_search="full"),
    dict(hessian=2), dict(dimacs=True), dict(ioptions=[1, 50, 100, 0, 1]),
])
def test_named_options_reach_the_solver(options):
    # Every choice solves the problem; the Hessian storage changes the arithmetic.
    r = selkan.solve_sdpa(example("pentagon.dat-s"), quiet=True, **options)
    assert r.code == 0
    assert r.objective == pytest.approx(SQRT5, rel=1e-6)


def test_tighter_tolerance_runs_longer_to_a_smaller_stopping_measure():
    loose = selkan.solve_sdpa(data_file("control1"), quiet=True, pbm_eps=1e-4)
    tight = selkan.solve_sdpa(data_file("control1"), quiet=True, pbm_eps=1e-9)
    assert loose.outer_iterations < tight.outer_iterations
    assert tight.stopping_measure < loose.stopping_measure
    assert tight.stopping_measure <= 1e-9


def test_start_point_is_used_and_not_modified():
    c, blocks = pentagon_blocks()
    x0 = np.array([3.0, 0, 0, 0, 0, 0])
    r = selkan.sdp(c, blocks, x0=x0, quiet=True)
    assert r.code == 0 and x0[0] == 3.0
    assert r.objective == pytest.approx(SQRT5, rel=1e-7)
