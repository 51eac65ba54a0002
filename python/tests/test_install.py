"""Where the package finds its libraries: installed by pip (offline, with the
libraries copied beside it), from the source tree (build/lib), or from
SELKAN_LIBRARY_DIR."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import PYTHON_DIR, REPO, example

PROBE = ("import selkan, sys; "
         "print(selkan.library_path('selkan')); print(selkan.library_path('morvik')); "
         "r = selkan.solve_sdpa(sys.argv[1], quiet=True); print(r.code, r.objective)")


def build_lib_dir():
    env = os.environ.get("SELKAN_LIBRARY_DIR")
    return os.path.abspath(env) if env else os.path.join(REPO, "build", "lib")


def run_python(args, env_changes, cwd):
    env = dict(os.environ)
    env.pop("SELKAN_LIBRARY_DIR", None)
    env.pop("PYTHONPATH", None)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(env_changes)
    return subprocess.run([sys.executable] + args, env=env, cwd=cwd, capture_output=True,
                          text=True)


def test_pip_install_offline_carries_the_libraries(tmp_path):
    if run_python(["-m", "pip", "--version"], {}, str(tmp_path)).returncode != 0:
        pytest.skip("pip is not installed (Debian package python3-pip)")
    libs = build_lib_dir()
    if not os.path.isfile(os.path.join(libs, "libselkan.so")):
        pytest.skip("the libraries are not built")
    # pip builds in the source folder; a copy keeps the repository clean.
    source = tmp_path / "src"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__"))
    target = tmp_path / "site"
    install = run_python(["-m", "pip", "install", "--no-build-isolation", "--no-deps",
                          "--no-index", "--target", str(target), str(source)],
                         {"SELKAN_LIBRARY_DIR": libs}, str(tmp_path))
    assert install.returncode == 0, install.stdout + install.stderr
    probe = run_python(["-c", PROBE, example("pentagon.dat-s")], {"PYTHONPATH": str(target)},
                       str(tmp_path))
    assert probe.returncode == 0, probe.stderr
    selkan_lib, morvik_lib, answer = probe.stdout.splitlines()
    assert selkan_lib == str(target / "selkan" / "_lib" / "libselkan.so")
    assert morvik_lib == str(target / "selkan" / "_lib" / "libmorvik.so")
    code, objective = answer.split()
    assert code == "0" and abs(float(objective) - 5 ** 0.5) < 1e-7


def test_pip_install_without_a_build_says_what_is_missing(tmp_path):
    if run_python(["-m", "pip", "--version"], {}, str(tmp_path)).returncode != 0:
        pytest.skip("pip is not installed (Debian package python3-pip)")
    source = tmp_path / "src"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__"))
    empty = tmp_path / "empty"
    empty.mkdir()
    install = run_python(["-m", "pip", "install", "--no-build-isolation", "--no-deps",
                          "--no-index", "--target", str(tmp_path / "site"), str(source)],
                         {"SELKAN_LIBRARY_DIR": str(empty)}, str(tmp_path))
    assert install.returncode != 0
    assert "libselkan.so, libmorvik.so not found in %s" % empty in install.stdout + install.stderr


def test_source_tree_finds_build_lib(tmp_path):
    libs = os.path.join(REPO, "build", "lib")
    if not os.path.isfile(os.path.join(libs, "libselkan.so")):
        pytest.skip("no build in build/ of the source tree")
    probe = run_python(["-c", PROBE, example("pentagon.dat-s")], {"PYTHONPATH": PYTHON_DIR},
                       str(tmp_path))
    assert probe.returncode == 0, probe.stderr
    lines = probe.stdout.splitlines()
    assert lines[0] == os.path.join(libs, "libselkan.so")
    assert lines[2].startswith("0 ")


def test_library_dir_variable(tmp_path):
    libs = build_lib_dir()
    probe = run_python(["-c", PROBE, example("pentagon.dat-s")],
                       {"PYTHONPATH": PYTHON_DIR, "SELKAN_LIBRARY_DIR": libs}, str(tmp_path))
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.splitlines()[0] == os.path.join(libs, "libselkan.so")
    # A wrong setting is an error at the first solve, not a silent fallback; the
    # import itself works (reading SDPA files needs no library).
    empty = tmp_path / "empty"
    empty.mkdir()
    probe = run_python(["-c", "import selkan; selkan.read_sdpa(%r); print('imported'); "
                        "selkan.solve_sdpa(%r)" % (example("pentagon.dat-s"),
                                                   example("pentagon.dat-s"))],
                       {"PYTHONPATH": PYTHON_DIR, "SELKAN_LIBRARY_DIR": str(empty)},
                       str(tmp_path))
    assert probe.stdout == "imported\n"
    assert "OSError: libselkan.so not found in SELKAN_LIBRARY_DIR=%s" % empty in probe.stderr
