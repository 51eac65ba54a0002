"""Bad inputs raise exceptions that name the argument, the solver's own failures
raise SolverError with its message, and malformed SDPA text is refused with the
line at fault, in the words of the command line."""

import subprocess

import numpy as np
import pytest

import selkan
from selkan import morvik
from conftest import example

I2 = np.eye(2)
N2 = np.array([[0.0, 1.0], [1.0, 0.0]])


def good():
    # minimize x1 + x2 subject to [x1 1; 1 x2] >= 0 and x1 >= 2.
    return dict(c=[1.0, 1.0], blocks=[[-N2, -np.diag([1.0, 0.0]), -np.diag([0.0, 1.0])]],
                A=[[-1.0, 0.0]], b=[-2.0])


def with_(**changes):
    args = good()
    args.update(changes)
    return args


def nan_at(M, i, j, value=np.nan):
    M = np.array(M, dtype=float)
    M[i, j] = value
    return M


BAD_DATA = [
    # (case, arguments, exception, words the message must hold)
    ("non-symmetric", with_(blocks=[[-N2, np.array([[-1.0, 0.5], [0.0, 0.0]]), -I2]]),
     ValueError, ["blocks[0][1]", "not symmetric", "(0, 1)"]),
    ("wrong order in a block", with_(blocks=[[-N2, -np.eye(3), -I2]]),
     ValueError, ["blocks[0][1]", "order 3, expected 2"]),
    ("too few matrices", with_(blocks=[[-N2, -I2]]),
     ValueError, ["blocks[0]", "2 matrices, expected vars + 1 = 3"]),
    ("index beyond vars", with_(blocks=[{0: -N2, 3: -I2}]),
     ValueError, ["blocks[0]", "index 3 is outside 0..2"]),
    ("no matrix at all", with_(blocks=[[None, None, None]]),
     ValueError, ["blocks[0]", "no matrix"]),
    ("not square", with_(blocks=[[-N2, np.ones((2, 3)), -I2]]),
     ValueError, ["blocks[0][1]", "square"]),
    ("block not a list", with_(blocks=[-N2]),
     TypeError, ["blocks[0]", "list"]),
    ("NaN in a matrix", with_(blocks=[[-N2, nan_at(-I2, 1, 1), -I2]]),
     ValueError, ["blocks[0][1]", "NaN"]),
    ("Inf in a matrix", with_(blocks=[[nan_at(-N2, 0, 0, np.inf), -I2, -I2]]),
     ValueError, ["blocks[0][0]", "Inf"]),
    ("NaN in c", with_(c=[1.0, np.nan]), ValueError, ["c", "NaN"]),
    ("Inf in b", with_(b=[np.inf]), ValueError, ["b", "Inf"]),
    ("NaN in A", with_(A=[[np.nan, 0.0]]), ValueError, ["A", "NaN"]),
    ("A with wrong columns", with_(A=[[-1.0, 0.0, 0.0]]),
     ValueError, ["A has 3 columns, expected 2"]),
    ("b of wrong length", with_(b=[-2.0, 1.0]), ValueError, ["b has 2 entries, expected 1"]),
    ("A without b", with_(b=None), ValueError, ["A and b"]),
    ("empty c", with_(c=[]), ValueError, ["c is empty"]),
    ("complex data", with_(c=[1.0 + 1j, 1.0]), ValueError, ["c", "real"]),
    ("text for a matrix", with_(blocks=[[-N2, "abc", -I2]]), TypeError, ["blocks[0][1]"]),
]


@pytest.mark.parametrize("case,args,exc,words", BAD_DATA, ids=[b[0] for b in BAD_DATA])
def test_bad_data_is_refused_before_the_solver(case, args, exc, words, capsys):
    with pytest.raises(exc) as info:
        selkan.sdp(**args)
    for w in words:
        assert w in str(info.value), (case, str(info.value))
    assert capsys.readouterr().out == ""  # refused before the solver printed anything


@pytest.mark.parametrize("x0,words", [
    ([1.0], ["x0 has 1 entries, expected 2"]),
    ([1.0, np.nan], ["x0", "NaN"]),
    (np.zeros((2, 2)), ["x0 must be a vector"]),
])
def test_bad_start_point(x0, words):
    with pytest.raises(ValueError) as info:
        selkan.sdp(x0=x0, **good())
    for w in words:
        assert w in str(info.value)


def test_small_asymmetry_from_rounding_is_accepted():
    B = np.array([[1.0, 0.3], [0.3 + 1e-15, 2.0]])
    r = selkan.sdp(with_(blocks=[[-N2, -B, -I2]])["c"], [[-N2, -B, -I2]], A=[[-1.0, 0.0]],
                   b=[-2.0], quiet=True)
    assert r.code == 0


BAD_OPTIONS = [
    (dict(max_outter=10), ["unknown option 'max_outter'"]),
    ({"max-outer": 10}, ["unknown option 'max-outer'", "did you mean 'max_outer'"]),
    (dict(json="r.json"), ["only on the command line"]),
    (dict(output_level=7), ["'output_level'", "7 is outside 0..3"]),
    (dict(max_outer=-1), ["'max_outer'", "outside"]),
    (dict(max_outer=2.5), ["'max_outer' must be an integer"]),
    (dict(output_level=True), ["'output_level' must be an integer"]),
    (dict(hessian="diagonal"), ["'hessian'", "auto|dense|sparse"]),
    (dict(hessian=3), ["'hessian'", "0..2"]),
    (dict(dimacs="yes"), ["'dimacs' is a switch"]),
    (dict(pbm_eps=float("nan")), ["'pbm_eps' must be a finite number"]),
    (dict(mu="0.5"), ["'mu' must be a finite number"]),
    (dict(ioptions=list(range(16))), ["'ioptions': at most 15 entries, found 16"]),
    (dict(ioptions=[1, 2.5]), ["'ioptions': entry 2"]),
    (dict(foptions=[1.0, float("inf")]), ["'foptions': entry 2"]),
    (dict(accuracy=0), ["'accuracy' must be a positive number"]),
    (dict(quiet=1), ["'quiet' is True or False"]),
]


@pytest.mark.parametrize("options,words", BAD_OPTIONS, ids=[str(o[0]) for o in BAD_OPTIONS])
def test_bad_options_are_refused_by_name(options, words):
    with pytest.raises(selkan.OptionError) as info:
        selkan.sdp(**good(), **options)
    for w in words:
        assert w in str(info.value), str(info.value)
    # An unknown keyword is a TypeError as in any Python call; a bad value a ValueError.
    assert isinstance(info.value, TypeError) and isinstance(info.value, ValueError)


@pytest.mark.parametrize("name", ["direct_restart", "auto_scale", "fast_inner"])
def test_options_morvik_does_not_have(name):
    value = "diag" if name == "direct_restart" else True
    with pytest.raises(selkan.OptionError, match="does not exist in morvik"):
        morvik.bmi(good()["c"], good()["blocks"], **{name: value})


# Failures only the solver can see: each raises SolverError with its code and message,
# also when the output is silenced.
SOLVER_FAILURES = [
    (dict(ioptions=[1, 50, 100, 0, 0, 0, 0, 0, 0, 5]), 5, "invalid ioptions",
     "Error in array 'ioptions' occured."),
    (dict(ioptions=[2]), 5, "invalid ioptions", "Error in array 'ioptions'"),
]


@pytest.mark.parametrize("options,code,meaning,message", SOLVER_FAILURES,
                         ids=[str(f[0]) for f in SOLVER_FAILURES])
@pytest.mark.parametrize("quiet", [True, False])
def test_solver_failures_raise_with_the_solver_message(options, code, meaning, message, quiet,
                                                        capsys):
    extra = dict(quiet=True) if quiet else dict(output_level=1)
    with pytest.raises(selkan.SolverError) as info:
        selkan.sdp(**good(), **options, **extra)
    e = info.value
    assert e.code == code and e.meaning == meaning
    assert message in e.solver_message and message in str(e)
    assert str(e).startswith("selkan: result %d (%s)" % (code, meaning))
    shown = capsys.readouterr().out
    if quiet:
        assert shown == ""
    else:
        assert message in shown


def test_morvik_failure_names_morvik():
    with pytest.raises(selkan.SolverError, match=r"^morvik: result 5 \(invalid ioptions\)"):
        morvik.bmi(good()["c"], good()["blocks"], ioptions=[1, 50, 100, 0, 9], quiet=True)


BAD_SDPA = [
    # (text, message of the command line without the file name)
    ("2\n1\n2\n1 1\n0 1 2 1 1.0\n", "line 5: entry (2,1) below the diagonal; give the upper "
     "triangle (i <= j)"),
    ("2\n1\n2\n1 1\n0 1 1 1\n", "line 5: expected 5 fields (matno blkno i j value), found 4"),
    ("2\n1\n2\n1 1\n0 2 1 1 1.0\n", "line 5: block number 2 out of range 1..1"),
    ("2\n1\n2\n1 1\n3 1 1 1 1.0\n", "line 5: matrix number 3 out of range 0..2"),
    ("2\n1\n2\n1 1\n0 1 1 3 1.0\n", "line 5: index (1,3) out of range 1..2 of block 1"),
    ("2\n1\n2\n1 1\n0 1 1 1 1.0\n0 1 1 1 2.0\n",
     "line 6: entry 0 1 1 1 given twice (first on line 5)"),
    ("2\n1\n-2\n1 1\n1 1 1 2 1.0\n", "line 5: off-diagonal entry (1,2) in diagonal block 1"),
    ("2\n1\n2\n1\n", "line 4: end of file while reading the objective vector (1 of 2 values)"),
    ("2\n1\n0\n1 1\n", "line 3: block 1 has size 0"),
    ("x\n1\n2\n1 1\n", "line 1: bad mDIM (number of variables) 'x'"),
    ("2\n1\n2\n1 1\n0 1 1 1 abc\n", "line 5: bad value 'abc'"),
    ("2\n1\n2\n1 nan\n", "line 4: bad number 'nan' in the objective vector"),
]


@pytest.mark.parametrize("text,message", BAD_SDPA, ids=[m for _, m in BAD_SDPA])
def test_malformed_sdpa_is_refused_with_the_line(text, message, tmp_path, cli):
    with pytest.raises(selkan.SdpaFormatError) as info:
        selkan.solve_sdpa(text)
    assert str(info.value) == message
    path = tmp_path / "p.dat-s"
    path.write_text(text)
    with pytest.raises(selkan.SdpaFormatError) as info:
        selkan.read_sdpa(str(path))
    assert str(info.value) == "%s: %s" % (path, message)
    # The command line says the same about the same file.
    run = subprocess.run([cli, "-q", str(path)], capture_output=True, text=True)
    assert run.returncode == 65
    assert run.stderr.strip() == "selkan: %s: %s" % (path, message)


def test_sdpa_comments_separators_and_annotations():
    text = ('"a comment\n* another\n2 =mdim\n1 =nblocks\n{2}\n(1, 1)\n'
            '0 1 1 2 -1\n1,1,1,1,1\n2 1 2 2 1\n')
    r = selkan.solve_sdpa(text, quiet=True)
    with open(example("hyperbola.dat-s")) as fh:
        h = selkan.read_sdpa(fh.read())
    assert r.code == 0
    # minimize x1 + x2 with [x1 1; 1 x2] >= 0 alone: x1 x2 >= 1, optimum 2 at (1, 1).
    assert r.objective == pytest.approx(2.0, abs=1e-6)
    assert h.sdpa_struct == [2, -1]


def test_missing_file(tmp_path):
    with pytest.raises(OSError):
        selkan.solve_sdpa(str(tmp_path / "none.dat-s"))
    with pytest.raises(IsADirectoryError):
        selkan.solve_sdpa(str(tmp_path))
