"""The solver's text reaches Python's sys.stdout through the registered sink, can be
silenced, is kept in the result, and stays with its own solve when several Python
threads solve at once."""

import threading
import warnings

import numpy as np
import pytest

import selkan
from selkan import morvik
from conftest import example

PENTAGON = example("pentagon.dat-s")
HYPERBOLA = example("hyperbola.dat-s")


@pytest.mark.parametrize("level,present,absent", [
    (1, ["SELKAN 2.2", "Outer Iterations"], ["|   0|"]),
    (2, ["SELKAN 2.2", "|   0|", "Outer Iterations"], []),
])
def test_output_goes_to_sys_stdout(capsys, level, present, absent):
    r = selkan.solve_sdpa(PENTAGON, output_level=level)
    shown = capsys.readouterr().out
    for text in present:
        assert text in shown
    for text in absent:
        assert text not in shown
    assert r.output == shown


def test_default_output_level_is_that_of_the_command_line(capsys):
    selkan.solve_sdpa(PENTAGON)
    assert "|  10|" in capsys.readouterr().out  # the iteration table of level 2


@pytest.mark.parametrize("options", [dict(quiet=True), dict(output_level=0),
                                     dict(ioptions=[1, 50, 100, 0])])
def test_silenced(capsys, options):
    r = selkan.solve_sdpa(PENTAGON, **options)
    assert r.code == 0
    assert capsys.readouterr().out == ""
    # Kept nevertheless: the report of output level 1.
    assert "Outer Iterations" in r.output


def test_a_replaced_option_warns(capsys):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = selkan.solve_sdpa(PENTAGON, u0=0.0, quiet=True)
    assert r.warnings == ["foptions(1) replaced by U0 = 1.0E-4."]
    assert [str(w.message) for w in caught] == ["selkan: foptions(1) replaced by U0 = 1.0E-4."]
    assert caught[0].category is selkan.SolverWarning
    # Shown output carries the warning itself; no Python warning repeats it.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = selkan.solve_sdpa(PENTAGON, u0=0.0, output_level=1)
    assert caught == []
    assert "Warning: foptions(1) replaced by U0 = 1.0E-4." in capsys.readouterr().out


def test_output_follows_a_replaced_stdout():
    # Jupyter replaces sys.stdout by its own stream; the text goes wherever it points
    # at the time of the call.
    import io
    import sys
    stream = io.StringIO()
    saved = sys.stdout
    sys.stdout = stream
    try:
        morvik.bmi([1.0, 1.0], [[np.array([[1.0]]), None, None]], K=[{(1, 2): [[-1.0]]}],
                   A=-np.eye(2), b=[0.0, 0.0], x0=[2.0, 0.5], output_level=1)
    finally:
        sys.stdout = saved
    assert "MORVIK 2.1" in stream.getvalue()


def test_concurrent_solves_keep_their_own_output_and_answers():
    # Solved alone first (silently), then eight at once from Python threads.
    solo = {name: selkan.solve_sdpa(name, quiet=True) for name in (PENTAGON, HYPERBOLA)}
    jobs = [PENTAGON, HYPERBOLA] * 4
    results = [None] * len(jobs)
    errors = []

    def work(k):
        try:
            results[k] = selkan.solve_sdpa(jobs[k], quiet=True)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for name, r in zip(jobs, results):
        vars_line = "vars       :     %d" % solo[name].x.size
        assert vars_line in r.output
        assert r.output.count("SELKAN 2.2") == 1
        np.testing.assert_array_equal(r.x, solo[name].x)


def test_sink_is_registered_again_when_other_code_replaced_it(capsys):
    # The output switch and sink of the C library are process-wide: code that calls
    # selkan_set_output itself (here: silencing everything) affects every caller, and
    # the package sets its own sink again before each solve.
    from selkan import _library
    lib = _library.library("selkan")
    lib.set_output(0, _library._SINK_TYPE(), None)  # switch 0, sink null
    r = selkan.solve_sdpa(PENTAGON, output_level=1)
    assert "SELKAN 2.2" in capsys.readouterr().out
    assert "SELKAN 2.2" in r.output
