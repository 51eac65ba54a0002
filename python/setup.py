"""Packaging of the Python interface: the package selkan (with selkan.morvik) and
the two shared libraries, copied into selkan/_lib so that an installed package
finds them beside itself.

The libraries are taken from SELKAN_LIBRARY_DIR when it is set, else from
../build/lib (the build of the source tree this folder belongs to); build the
project first. pip builds in this folder (in-tree), so the relative path holds.
"""

import os
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARIES = ("libselkan.so", "libmorvik.so")


def library_dir():
    env = os.environ.get("SELKAN_LIBRARY_DIR")
    return os.path.abspath(env) if env else os.path.join(HERE, "..", "build", "lib")


class BuildWithLibraries(build_py):
    def run(self):
        super().run()
        source = library_dir()
        missing = [n for n in LIBRARIES if not os.path.isfile(os.path.join(source, n))]
        if missing:
            raise SystemExit("selkan: %s not found in %s; build the project first "
                             "(cmake -S . -B build -G Ninja && ninja -C build) or set "
                             "SELKAN_LIBRARY_DIR" % (", ".join(missing), source))
        target = os.path.join(self.build_lib, "selkan", "_lib")
        os.makedirs(target, exist_ok=True)
        for name in LIBRARIES:
            shutil.copy2(os.path.join(source, name), os.path.join(target, name))


class BinaryDistribution(Distribution):
    # The package carries shared libraries: its wheel is tied to the platform.
    def has_ext_modules(self):
        return True


setup(packages=["selkan"], cmdclass={"build_py": BuildWithLibraries},
      distclass=BinaryDistribution)
