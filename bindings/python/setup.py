"""Build of the zorvane_kelmir wheel; the metadata is in pyproject.toml.

A tree with the native libraries copied into zorvane_kelmir/ (libzorvane.so and
libkelmir.so, or zorvane.dll and kelmir.dll) makes a wheel for one platform, tagged
py3-none-<platform>: the libraries are loaded with ctypes, so any Python 3 on that
platform takes it. The platform is this machine's unless bdist_wheel is given
--plat-name (manylinux_2_24_x86_64, win_amd64, win32; scripts/package.sh gives the
oldest manylinux policy the libraries fit). Without libraries (the sdist) the wheel is
pure and the package uses the system's libraries (libzorvane0, libkelmir0).

The long description is DESCRIPTION.md with the install lines of the file being made:
the sdist's, or the wheel's, by its tag.
"""

import glob
import os
import re

from setuptools import Command, Distribution, setup

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:
    bdist_wheel = None

here = os.path.dirname(os.path.abspath(__file__))
native = [p for pattern in ("*.so", "*.dll") for p in glob.glob(os.path.join(here, "zorvane_kelmir", pattern))]
with open(os.path.join(here, "pyproject.toml"), encoding="utf-8") as f:
    version = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)


def install_lines(platform):
    """How to install the file: the wheel of PLATFORM ('manylinux_...', 'win_amd64',
    'win32', 'any'), or the sdist when PLATFORM is None."""
    if platform is None:
        return (
            "The source distribution: the package without the libraries, which it takes from the\n"
            "system (on Debian the packages `libzorvane0` and `libkelmir0`). It builds offline\n"
            "with Debian's `python3-venv`, `python3-setuptools` and `python3-wheel`:\n\n"
            "    python3 -m venv --system-site-packages venv\n"
            f"    venv/bin/pip install --no-index --no-build-isolation zorvane_kelmir-{version}.tar.gz\n"
        )
    wheel = f"zorvane_kelmir-{version}-py3-none-{platform}.whl"
    if platform.startswith("win"):
        bits, launcher = ("64", "py -3-64") if platform == "win_amd64" else ("32", "py -3-32")
        return (
            f"The wheel for {bits}-bit Python on Windows: it carries `zorvane.dll` and `kelmir.dll`\n"
            f"({bits}-bit) in the package, and needs nothing else. In a Command Prompt:\n\n"
            f"    {launcher} -m venv venv\n"
            f"    venv\\Scripts\\python -m pip install --no-index {wheel}\n"
        )
    if platform == "any":
        return (
            "The pure wheel: the package without the libraries, which it takes from the system\n"
            "(on Debian the packages `libzorvane0` and `libkelmir0`) or from `ZK_LIB_DIR`:\n\n"
            "    python3 -m venv venv\n"
            f"    venv/bin/pip install --no-index {wheel}\n"
        )
    return (
        "The wheel for x86-64 Linux: it carries `libzorvane.so` and `libkelmir.so` in the\n"
        "package, and needs nothing else:\n\n"
        "    python3 -m venv venv\n"
        f"    venv/bin/pip install --no-index {wheel}\n"
    )


def long_description(platform):
    with open(os.path.join(here, "DESCRIPTION.md"), encoding="utf-8") as f:
        text = f.read()
    return text.replace("<!-- install -->\n", install_lines(platform))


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

        def finalize_options(self):
            super().finalize_options()
            self.distribution.metadata.long_description = long_description(self.get_tag()[2])

    commands["bdist_wheel"] = platform_wheel
else:

    class no_wheel(Command):
        """Without the wheel package a wheel cannot be made: say where it comes from."""

        user_options = []

        def initialize_options(self):
            pass

        def finalize_options(self):
            raise SystemExit(
                "zorvane_kelmir: building a wheel needs the wheel package: on Debian python3-wheel, "
                "and in a venv made with --system-site-packages, so that it sees it"
            )

        def run(self):
            pass

    commands["bdist_wheel"] = no_wheel

setup(
    cmdclass=commands,
    distclass=native_distribution,
    long_description=long_description(None),
    long_description_content_type="text/markdown",
)
