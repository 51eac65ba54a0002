"""Tables of bench/defaults/run.sh from its log folder.

    /usr/bin/python3 bench/defaults/table.py LOGDIR [TIMEOUT]

Reads LOGDIR/problems.txt ("m name" per line), LOGDIR/sets.txt (one option set per line)
and the records LOGDIR/<name>.<set>.json and .status of every run. Prints one table per
set, then the sets side by side with their totals and the problems whose class is worse
than with the first set.
"""
import json
import os
import sys

RANK = {"optimal": 0, "reduced accuracy": 1, "failed": 2, "timeout": 2, "missing": 2}
SHORT = {"optimal": "optimal", "reduced accuracy": "reduced", "failed": "failed",
         "timeout": "timeout", "missing": "missing"}


def load(logdir, name, k, timeout):
    """One run: (outer, newton, seconds, class, largest DIMACS error); the class is
    'timeout' when the time limit ended the run and 'missing' when no record was
    written."""
    status = None
    try:
        with open(os.path.join(logdir, "%s.%d.status" % (name, k))) as f:
            status = int(f.read().strip())
    except (OSError, ValueError):
        pass
    if status == 124:
        return None, None, float(timeout), "timeout", None
    try:
        with open(os.path.join(logdir, "%s.%d.json" % (name, k))) as f:
            r = json.load(f)
    except (OSError, ValueError):
        return None, None, float(timeout), "missing", None
    it = r.get("iresults") or [None, None]
    errs = [abs(e) for e in (r.get("dimacs") or []) if e is not None]
    return it[0], it[1], float(r["seconds"]["solve"]), r["class"], max(errs) if errs else None


def label(opts):
    return "`%s`" % opts if opts else "defaults (no options)"


def main():
    logdir = sys.argv[1]
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 600.0
    with open(os.path.join(logdir, "problems.txt")) as f:
        problems = [(int(l.split()[0]), l.split()[1]) for l in f if l.strip()]
    problems.sort(key=lambda p: (p[0], p[1]))
    with open(os.path.join(logdir, "sets.txt")) as f:
        sets = [l.rstrip("\n") for l in f]
    runs = {(p, k): load(logdir, p, k, timeout) for _, p in problems for k in range(len(sets))}

    totals = []
    for k, opts in enumerate(sets):
        print("### %s\n" % label(opts))
        print("| problem | m | outer | Newton steps | time s | class | largest DIMACS error |")
        print("|---|---:|---:|---:|---:|---|---:|")
        t = {"time": 0.0, "newton": 0, "optimal": 0, "reduced accuracy": 0, "failed": 0,
             "closest": ("-", 0.0)}
        for m, p in problems:
            outer, newton, sec, cls, err = runs[(p, k)]
            print("| %s | %d | %s | %s | %.3f | %s | %s |" % (
                p, m, "-" if outer is None else outer, "-" if newton is None else newton,
                sec, cls, "-" if err is None else "%.1e" % err))
            if cls == "optimal" and err is not None and err > t["closest"][1]:
                t["closest"] = (p, err)
            t["time"] += sec
            t["newton"] += newton or 0
            t["failed" if RANK[cls] == 2 else cls] += 1
        print("| **total** (%d) | | | %d | %.3f | %d optimal, %d reduced, %d failed | |\n" % (
            len(problems), t["newton"], t["time"], t["optimal"], t["reduced accuracy"],
            t["failed"]))
        totals.append(t)

    print("### Side by side (first set: %s)\n" % label(sets[0]))
    head = "| problem | m |"
    rule = "|---|---:|"
    for k in range(len(sets)):
        head += " steps %d | time %d | class %d |" % (k, k, k)
        rule += "---:|---:|---|"
    print(head)
    print(rule)
    worse = {k: [] for k in range(len(sets))}
    for m, p in problems:
        row = "| %s | %d |" % (p, m)
        ref = RANK[runs[(p, 0)][3]]
        for k in range(len(sets)):
            outer, newton, sec, cls, _ = runs[(p, k)]
            mark = ""
            if RANK[cls] > ref:
                worse[k].append("%s (%s)" % (p, SHORT[cls]))
                mark = " (worse)"
            row += " %s | %.3f | %s%s |" % ("-" if newton is None else newton, sec,
                                             SHORT[cls], mark)
        print(row)
    row = "| **total** | |"
    for k in range(len(sets)):
        t = totals[k]
        row += " %d | %.3f | %d / %d / %d |" % (t["newton"], t["time"], t["optimal"],
                                               t["reduced accuracy"], t["failed"])
    print(row)
    print("\n(classes in the total row: optimal / reduced / failed)\n")
    print("| set | options | total time s | time / set 0 | Newton steps | optimal | reduced | failed | closest optimal (largest error) | worse class than set 0 |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---|---|")
    for k, opts in enumerate(sets):
        t = totals[k]
        print("| %d | %s | %.3f | %.3f | %d | %d | %d | %d | %s (%.1e) | %s |" % (
            k, label(opts), t["time"], t["time"] / totals[0]["time"] if totals[0]["time"] else 0,
            t["newton"], t["optimal"], t["reduced accuracy"], t["failed"], t["closest"][0],
            t["closest"][1],
            ", ".join(worse[k]) if worse[k] else "none"))


if __name__ == "__main__":
    main()
