"""Solver options by name: the names of the command line (``--max-outer`` is
``max_outer``), mapped onto the integer and real option vectors of the C interface.

One table holds every name with its entry, kind, admitted values and default; the
checks, the defaults and the option list of the documentation all come from it.
Options are applied in the order given (keyword arguments keep their order), so a
later one overrides an earlier one, as on the command line: ``ioptions=[...]``
followed by ``max_outer=10`` keeps the raw vector but for entry 2.
"""

import math
import numbers

N_FOPT = 12

# The library's defaults (those of the Octave plug-ins) with output level 2, the
# iteration table: the command line's --library-defaults. The command line itself
# starts from a measured set (the README's "Recommended options"; here
# dimacs=True, alphamin=1e-8).
DEFAULT_IOPTIONS = (1, 50, 100, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
DEFAULT_FOPTIONS = (1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05)
DEFAULT_ACCURACY = 1e-6

# Kinds: "int" (entry within lo..hi), "choice" (a word, or its position),
# "flag" (True/False or 1/0), "real" (a finite number), "ioptions"/"foptions" (the raw
# vectors), "accuracy" (target of the answer check), "quiet".
# name: (kind, 1-based entry, (lo, hi) or the words, help)
OPTIONS = {
    "output_level": ("int", 4, (0, 3),
                     "solver output: 0 silent, 1 summary and final report, 2 iteration "
                     "table, 3 per-step details"),
    "max_outer": ("int", 2, (0, 1000000000), "maximum number of outer iterations"),
    "max_inner": ("int", 3, (0, 1000000000),
                  "maximum number of Newton iterations per outer iteration"),
    "hessian": ("choice", 5, ("auto", "dense", "sparse"), "Hessian storage"),
    "line_search": ("choice", 6, ("simple", "full"), "line-search procedure"),
    "write_x": ("flag", 7, None, "write the final point to x.dat in the current folder"),
    "write_u": ("flag", 8, None,
                "write the final multipliers to u.dat in the current folder"),
    "newton_solver": ("choice", 9, ("cholesky", "cg-hessian", "cg-fd", "cg-hvp"),
                      "Newton-system solver"),
    "precond": ("choice", 10, ("none", "diag", "lbfgs", "ainv", "sgs"),
                "preconditioner of the conjugate gradients"),
    "dimacs": ("flag", 11, None, "stop on the averaged DIMACS error measures"),
    "trust_region": ("flag", 12, None, "trust-region Newton method"),
    "direct_restart": ("choice", 13, ("off", "diag", "frozen"),
                       "Cholesky fallback of the conjugate gradients (selkan only)"),
    "auto_scale": ("flag", 14, None,
                   "automatic scaling of the starting multipliers (selkan only)"),
    "fast_inner": ("flag", 15, None,
                   "at most 25 Newton steps after a successful inner minimization "
                   "(selkan only)"),
    "u0": ("real", 1, None, "U0, scale of the starting multipliers"),
    "mu": ("real", 2, None, "MU, restriction of the multiplier update"),
    "mu2": ("real", 3, None, "MU2, restriction of the first update"),
    "pbm_eps": ("real", 4, None, "PBM_EPS, outer stopping tolerance"),
    "p_eps": ("real", 5, None, "P_EPS, smallest penalty"),
    "umin": ("real", 6, None, "UMIN, smallest multiplier"),
    "alpha": ("real", 7, None, "ALPHA, inner stopping tolerance"),
    "p0": ("real", 8, None, "P0, starting penalty"),
    "penup": ("real", 9, None, "PENUP, penalty update factor (0: automatic)"),
    "alphaupd": ("real", 10, None, "ALPHAUPD, factor applied to ALPHA"),
    "alphamin": ("real", 11, None, "ALPHAMIN, smallest ALPHA"),
    "cg_tol_dir": ("real", 12, None,
                   "CG_TOL_DIR, tolerance of the conjugate-gradient direction"),
    "ioptions": ("ioptions", 0, None,
                 "the raw integer option vector (its leading entries), passed unchecked"),
    "foptions": ("foptions", 0, None, "the raw real option vector (its leading entries)"),
    "accuracy": ("accuracy", 0, None,
                 "target of the answer check: 'optimal' when all six DIMACS errors are "
                 "at most this (default 1e-6)"),
    "quiet": ("quiet", 0, None, "no output at all (output level 0)"),
}

# Command-line options that have no meaning in a Python call.
_COMMAND_LINE_ONLY = {
    "json": "the result object holds everything the JSON record has",
    "help": "see help(selkan)",
    "version": "see selkan.__version__",
}


class OptionError(TypeError, ValueError):
    """An unknown option or a value it does not admit. Both a TypeError (as for an
    unexpected keyword argument) and a ValueError."""


class Settings:
    """The option vectors of one call and the settings of the Python layer."""

    def __init__(self, n_ioptions):
        self.ioptions = list(DEFAULT_IOPTIONS[:n_ioptions])
        self.foptions = list(DEFAULT_FOPTIONS)
        self.accuracy = DEFAULT_ACCURACY
        self.quiet = False

    @property
    def shown(self):
        """True when the solver's text is to be shown (else it is only kept)."""
        return not self.quiet and self.ioptions[3] != 0


def _is_integer(v):
    return isinstance(v, numbers.Integral) and not isinstance(v, bool)


def _is_real(v):
    return isinstance(v, numbers.Real) and not isinstance(v, bool)


def parse_options(options, solver="selkan"):
    """Settings from the keyword options of a call; ValueError or TypeError naming
    the option for anything not admitted. `solver` is "selkan" (15 integer options)
    or "morvik" (12)."""
    n_iopt = 15 if solver == "selkan" else 12
    s = Settings(n_iopt)
    for name, value in options.items():
        row = OPTIONS.get(name)
        if row is None:
            if name in _COMMAND_LINE_ONLY:
                raise OptionError("option %r exists only on the command line (%s)"
                                % (name, _COMMAND_LINE_ONLY[name]))
            hint = ""
            dashed = name.replace("-", "_")
            if dashed in OPTIONS:
                hint = " (did you mean %r?)" % dashed
            raise OptionError("unknown option %r%s; the options are: %s"
                            % (name, hint, ", ".join(OPTIONS)))
        kind, entry, admitted, _ = row
        if entry > n_iopt and kind in ("int", "choice", "flag"):
            raise OptionError("option %r does not exist in %s (it has %d integer options)"
                             % (name, solver, n_iopt))
        if kind == "int":
            if not _is_integer(value):
                raise OptionError("option %r must be an integer, not %r" % (name, value))
            lo, hi = admitted
            if not lo <= value <= hi:
                raise OptionError("option %r: %d is outside %d..%d" % (name, value, lo, hi))
            s.ioptions[entry - 1] = int(value)
        elif kind == "choice":
            s.ioptions[entry - 1] = _choice(name, value, admitted)
        elif kind == "flag":
            if value is True or value is False or (_is_integer(value) and value in (0, 1)):
                s.ioptions[entry - 1] = int(value)
            else:
                raise OptionError("option %r is a switch: True or False, not %r" % (name, value))
        elif kind == "real":
            if not _is_real(value) or not math.isfinite(value):
                raise OptionError("option %r must be a finite number, not %r" % (name, value))
            s.foptions[entry - 1] = float(value)
        elif kind == "ioptions":
            items = _vector(name, value, n_iopt)
            for k, v in enumerate(items):
                if not _is_integer(v):
                    raise OptionError("option 'ioptions': entry %d (%r) is not an integer"
                                    % (k + 1, v))
                if not -2**31 <= v < 2**31:
                    raise OptionError("option 'ioptions': entry %d (%d) does not fit in "
                                     "a 32-bit integer" % (k + 1, v))
                s.ioptions[k] = int(v)
        elif kind == "foptions":
            items = _vector(name, value, N_FOPT)
            for k, v in enumerate(items):
                if not _is_real(v) or not math.isfinite(v):
                    raise OptionError("option 'foptions': entry %d (%r) is not a finite "
                                     "number" % (k + 1, v))
                s.foptions[k] = float(v)
        elif kind == "accuracy":
            if not _is_real(value) or not math.isfinite(value) or value <= 0:
                raise OptionError("option 'accuracy' must be a positive number, not %r"
                                 % (value,))
            s.accuracy = float(value)
        elif kind == "quiet":
            if value is not True and value is not False:
                raise OptionError("option 'quiet' is True or False, not %r" % (value,))
            s.quiet = value
    if s.quiet:
        s.ioptions[3] = 0
    return s


def _choice(name, value, words):
    if isinstance(value, str):
        word = value.replace("_", "-")
        if word in words:
            return words.index(word)
    elif _is_integer(value) and 0 <= value < len(words):
        return int(value)
    raise OptionError("option %r: %r is not one of %s (or 0..%d)"
                     % (name, value, "|".join(words), len(words) - 1))


def _vector(name, value, limit):
    if isinstance(value, (str, bytes)):
        raise OptionError("option %r is a sequence of numbers, not %r" % (name, value))
    try:
        items = [v.item() if hasattr(v, "item") else v for v in value]
    except TypeError:
        raise OptionError("option %r is a sequence of numbers, not %r" % (name, value))
    if len(items) > limit:
        raise OptionError("option %r: at most %d entries, found %d" % (name, limit, len(items)))
    return items


def options_help(solver="selkan"):
    """The option names with their entries and defaults, one per line."""
    lines = []
    n_iopt = 15 if solver == "selkan" else 12
    for name, (kind, entry, admitted, text) in OPTIONS.items():
        if kind in ("int", "choice", "flag"):
            if entry > n_iopt:
                continue
            default = DEFAULT_IOPTIONS[entry - 1]
            if kind == "choice":
                text += " (%s)" % "|".join(admitted)
                default = admitted[default]
            elif kind == "flag":
                default = bool(default)
            where = "ioptions(%d), default %s" % (entry, default)
        elif kind == "real":
            where = "foptions(%d), default %g" % (entry, DEFAULT_FOPTIONS[entry - 1])
        else:
            where = ""
        lines.append("%-15s %s%s" % (name, text, "; " + where if where else ""))
    return "\n".join(lines)
