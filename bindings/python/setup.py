"""Build of the zorvane_kelmir wheel; the metadata is in pyproject.toml.

A tree with the native libraries copied into zorvane_kelmir/ (libzorvane.so and
libkelmir.so, or zorvane.dll and kelmir.dll) makes a wheel for one platform, tagged
py3-none-<platform>: the libraries are loaded with ctypes, so any Python 3 on that
platform takes it. The platform is this machine's unless bdist_wheel is given
--plat-name (manylinux_2_24_x86_64, win_amd64, win32; scripts/package.sh gives the
oldest manylinux policy the libraries fit). Without libraries (the sdist) the wheel is
pure and the package uses the system's libraries (libzorvane0, libkelmir0).
"""

import glob
import os

from setuptools import Distribution, setup

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel: an sdist or a plain install still works
    bdist_wheel = None

here = os.path.dirname(os.path.abspath(__file__))
native = [p for pattern in ("*.so", "*.dll") for p in glob.glob(os.path.join(here, "zorvane_kelmir", pattern))]


class native_distribution(Distribution):
    """Carries native libraries: installed as platform files, in a platform wheel."""

    def has_ext_modules(self):
        return bool(native)


commands = {}
if bdist_wheel is not None:

    class platform_wheel(bdist_wheel):
        def get_tag(self):
            python, abi, platform = super().get_tag()
            if native:
                return "py3", "none", platform
            return python, abi, platform

    commands["bdist_wheel"] = platform_wheel

setup(cmdclass=commands, distclass=native_distribution)
