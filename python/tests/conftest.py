"""Shared fixtures of the Python tests: where the repository's data and the command
line are, and the package on the path (the tests run from the source tree; CTest
also sets SELKAN_LIBRARY_DIR to the build's libraries)."""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.dirname(HERE)
REPO = os.path.dirname(PYTHON_DIR)
DATA = os.path.join(REPO, "tests", "data")
EXAMPLES = os.path.join(REPO, "examples")

if PYTHON_DIR not in sys.path:
    sys.path.insert(0, PYTHON_DIR)


def data_file(name):
    return os.path.join(DATA, name + ".dat-s")


def example(name):
    return os.path.join(EXAMPLES, name)


def cli_path():
    """The command-line solver of the same build, or None."""
    path = os.environ.get("SELKAN_CLI")
    if path:
        return path
    lib = os.environ.get("SELKAN_LIBRARY_DIR")
    candidates = [os.path.join(os.path.dirname(lib), "bin", "selkan")] if lib else []
    candidates.append(os.path.join(REPO, "build", "bin", "selkan"))
    for c in candidates:
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return c
    return None


@pytest.fixture
def cli():
    path = cli_path()
    if path is None:
        pytest.skip("the command line (build/bin/selkan) is not built")
    return path
