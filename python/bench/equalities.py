"""Equality constraints in selkan.cvxopt_sdp: eliminated (the default) against pairs
of inequalities, on random strictly feasible SDPs with equalities, side by side in
one run. Prints outer iterations, Newton steps, the largest DIMACS error and the
wall time of each form, with the totals.

    OPENBLAS_NUM_THREADS=1 SELKAN_LIBRARY_DIR=build/lib /usr/bin/python3 python/bench/equalities.py [count]
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.dirname(HERE), os.path.join(os.path.dirname(HERE), "tests")]

import selkan  # noqa: E402
from random_sdp import random_sdp  # noqa: E402


def main(count):
    print("%-4s %-3s %-8s %-3s %-3s | %-26s | %-26s | %s"
          % ("seed", "n", "blocks", "ml", "p", "eliminated: outer Newton err s",
             "pairs: outer Newton err s", "objective difference"))
    totals = np.zeros((2, 3))
    for seed in range(10, 10 + count):
        rng = np.random.default_rng(seed)
        n = int(rng.integers(4, 10))
        ms = [int(m) for m in rng.integers(2, 5, size=int(rng.integers(1, 3)))]
        ml = int(rng.integers(0, 4))
        p = int(rng.integers(1, min(4, n - 1)))
        prob = random_sdp(seed, n, ms, ml, p)
        row = []
        objectives = []
        for k, form in enumerate(("eliminate", "pairs")):
            sol = selkan.cvxopt_sdp(**prob, equalities=form, quiet=True)
            r = sol["selkan"]
            err = float(np.max(np.abs(r.dimacs)))
            totals[k] += (r.outer_iterations, r.newton_iterations, r.wall_seconds)
            row.append("%5d %6d %8.1e %5.3f %-7s" % (r.outer_iterations, r.newton_iterations, err,
                                                     r.wall_seconds, sol["status"]))
            objectives.append(sol["primal objective"])
        diff = abs(objectives[0] - objectives[1]) / max(1.0, abs(objectives[0]))
        print("%-4d %-3d %-8s %-3d %-3d | %s | %s | %.1e"
              % (seed, n, ",".join(map(str, ms)), ml, p, row[0], row[1], diff))
    print("total                    | %5d %6d          %5.3f         | %5d %6d          %5.3f"
          % (totals[0, 0], totals[0, 1], totals[0, 2], totals[1, 0], totals[1, 1], totals[1, 2]))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10)
