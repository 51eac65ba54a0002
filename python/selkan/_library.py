"""Loading libselkan.so and libmorvik.so, their prototypes, and the output sink.

Where the libraries are looked up, in this order:

1. the folder named by the environment variable SELKAN_LIBRARY_DIR (when it is set,
   the library must be there: a wrong setting is an error, not a fallback);
2. the folder ``_lib`` inside this package, where ``pip install`` copies them;
3. ``build/lib`` of the source tree that holds this package (``python/selkan`` ->
   ``build/lib``), so that ``PYTHONPATH=python`` works right after the build.

A library is loaded on first use, so ``import selkan`` works before the build (for
reading SDPA files, say); the first solve then names every place it looked.

Output: the C interface has one process-wide output switch and text sink per
library (``selkan_set_output`` / ``morvik_set_output``); a solve copies them when it
starts. This module registers one sink per library that hands the text to the
capture of the solve running on the calling thread (the solver prints only from
the thread that called it), so concurrent solves from several Python threads each
get their own text. The sink is registered again before every solve, in case
other code in the process replaced it.
"""

import ctypes
import os
import sys
import threading

_SINK_TYPE = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)

_SDP_ARGS = [
    ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_void_p,  # vars constr mconstr msizes
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,  # f x uinit u
    ctypes.c_void_p, ctypes.c_void_p,  # fobj ci
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,  # bi_dim bi_idx bi_val
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,  # ai_dim ai_idx ai_nzs
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,  # ai_val ai_col ai_row
    ctypes.c_void_p, ctypes.c_void_p,  # ioptions foptions
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,  # iresults fresults info
]

_BMI_ARGS = [
    ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_void_p,  # vars constr mconstr msizes
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,  # f x uinit u
    ctypes.c_void_p,  # fobj
    ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,  # q_nzs q_col q_row q_val
    ctypes.c_void_p,  # ci
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,  # bi_dim bi_idx bi_val
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,  # ai_dim ai_idx ai_nzs
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,  # ai_val ai_col ai_row
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,  # ki_dim ki_idx kj_idx
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,  # ki_nzs ki_val ki_col ki_row
    ctypes.c_void_p, ctypes.c_void_p,  # ioptions foptions
    ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,  # iresults fresults info
]

# name -> (file, entry function, its argument types, output setter)
_LIBRARIES = {
    "selkan": ("libselkan.so", "sdp_solve", _SDP_ARGS, "selkan_set_output"),
    "morvik": ("libmorvik.so", "bmi_solve", _BMI_ARGS, "morvik_set_output"),
}

_load_lock = threading.Lock()
_loaded = {}  # name -> _Library


def _package_dir():
    return os.path.dirname(os.path.abspath(__file__))


def library_dirs():
    """The folders searched for the shared libraries, in order (see the module text)."""
    env = os.environ.get("SELKAN_LIBRARY_DIR")
    if env:
        return [os.path.abspath(env)]
    here = _package_dir()
    return [os.path.join(here, "_lib"),
            os.path.normpath(os.path.join(here, "..", "..", "build", "lib"))]


def library_path(name="selkan"):
    """Full path of libselkan.so (name "selkan") or libmorvik.so ("morvik") as it
    would be loaded; raises OSError when it is found nowhere."""
    filename = _LIBRARIES[name][0]
    dirs = library_dirs()
    for d in dirs:
        path = os.path.join(d, filename)
        if os.path.isfile(path):
            return path
    if os.environ.get("SELKAN_LIBRARY_DIR"):
        raise OSError("%s not found in SELKAN_LIBRARY_DIR=%s"
                      % (filename, os.environ["SELKAN_LIBRARY_DIR"]))
    raise OSError("%s not found (looked in %s); build the project (cmake -S . -B build "
                  "-G Ninja && ninja -C build), install the package with the libraries "
                  "(pip install ./python), or set SELKAN_LIBRARY_DIR to the folder that "
                  "holds it" % (filename, ", ".join(dirs)))


class _Capture:
    """Text of one solve: kept whole (for messages and Result.output), and written
    to `stream` as it arrives when `stream` is not None."""

    def __init__(self, stream):
        self.stream = stream
        self.parts = []

    def write(self, text):
        self.parts.append(text)
        if self.stream is not None:
            try:
                self.stream.write(text)
                flush = getattr(self.stream, "flush", None)
                if flush is not None:
                    flush()
            except Exception:  # a broken stream must not end the solve
                self.stream = None

    def text(self):
        return "".join(self.parts)


_current = threading.local()  # .capture: the _Capture of the solve on this thread


def _sink(text, _ctx):
    # Called by the C library with the GIL taken by ctypes; nothing may raise here.
    try:
        s = text.decode("utf-8", "replace") if text else ""
        capture = getattr(_current, "capture", None)
        if capture is not None:
            capture.write(s)
        else:  # text of a call made outside this package
            sys.stdout.write(s)
    except Exception:
        pass


# One callback object for the life of the process: the C libraries keep its address.
_SINK = _SINK_TYPE(_sink)


class _Library:
    def __init__(self, name):
        filename, entry, argtypes, setter = _LIBRARIES[name]
        self.name = name
        self.path = library_path(name)
        self.dll = ctypes.CDLL(self.path)
        self.entry = getattr(self.dll, entry)
        self.entry.argtypes = argtypes
        self.entry.restype = ctypes.c_int
        self.set_output = getattr(self.dll, setter)
        self.set_output.argtypes = [ctypes.c_int, _SINK_TYPE, ctypes.c_void_p]
        self.set_output.restype = None

    def call(self, args, stream):
        """Runs the entry function with `args` (a list in the order of the C
        prototype) and returns (status, captured text). Text goes to `stream` as it
        arrives (None: kept only)."""
        capture = _Capture(stream)
        previous = getattr(_current, "capture", None)
        _current.capture = capture
        try:
            # Switch 1: the solver's own output level decides what is printed, and
            # the capture decides what is shown.
            self.set_output(1, _SINK, None)
            status = self.entry(*args)
        finally:
            _current.capture = previous
        return status, capture.text()


def library(name):
    """The loaded library "selkan" or "morvik" (loaded on first use)."""
    lib = _loaded.get(name)
    if lib is None:
        with _load_lock:
            lib = _loaded.get(name)
            if lib is None:
                lib = _Library(name)
                _loaded[name] = lib
    return lib
