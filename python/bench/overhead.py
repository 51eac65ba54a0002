"""What the Python layer adds to a solve: SDPLIB problems solved by the command line
(build/bin/selkan, its own solve time) and by selkan.solve_sdpa in the same run, with
the Python time split into reading the file, the C solve and the DIMACS check; "py
total" is the whole solve_sdpa call (read, solve, check). Best of three of each.

    OPENBLAS_NUM_THREADS=1 SELKAN_LIBRARY_DIR=build/lib /usr/bin/python3 python/bench/overhead.py [problem ...]

Problems are names in tests/data (default: a selection) or paths.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))

import selkan  # noqa: E402
from selkan import _dimacs  # noqa: E402

DEFAULT = ["control1", "control2", "theta1", "theta2", "truss2", "qap5", "mcp100", "gpp100",
           "arch0"]


def cli_path():
    lib = os.environ.get("SELKAN_LIBRARY_DIR")
    if lib:
        return os.path.join(os.path.dirname(os.path.abspath(lib)), "bin", "selkan")
    return os.path.join(REPO, "build", "bin", "selkan")


def main(names):
    cli = cli_path()
    print("%-10s | %9s | %9s %9s %9s %9s | %7s | %s"
          % ("problem", "CLI solve", "py read", "py solve", "py check", "py total", "ratio",
             "same x"))
    for name in names:
        path = name if os.path.exists(name) else os.path.join(REPO, "tests", "data",
                                                               name + ".dat-s")
        # Best of three runs of each, alternating, against the noise of a shared machine.
        best = [float("inf")] * 5
        for _ in range(3):
            with tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, "r.json")
                subprocess.run([cli, "-q", "--json", out, path], check=False)
                with open(out) as fh:
                    ref = json.load(fh)
            t0 = time.perf_counter()
            data = selkan.read_sdpa(path)
            t1 = time.perf_counter()
            r = selkan.solve_sdpa(path, quiet=True)  # reads again; its solve time is its own
            t2 = time.perf_counter()
            _dimacs.dimacs_errors(data.problem, r.x, r.u, r.U)
            t3 = time.perf_counter()
            times = [ref["seconds"]["solve"], t1 - t0, r.wall_seconds, t3 - t2, t2 - t1]
            best = [min(a, b) for a, b in zip(best, times)]
        same = list(r.x) == ref["x"]
        print("%-10s | %9.3f | %9.3f %9.3f %9.3f %9.3f | %7.2f | %s"
              % (os.path.basename(path).replace(".dat-s", ""), best[0], best[1], best[2],
                 best[3], best[4], best[4] / best[0], same))

if __name__ == "__main__":
    main(sys.argv[1:] or DEFAULT)
