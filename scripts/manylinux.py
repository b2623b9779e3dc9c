#!/usr/bin/env python3
"""manylinux.py LIBRARY...: the oldest manylinux policy (x86_64) the shared libraries fit.

   manylinux.py LIBRARY...              prints the platform tag, manylinux_2_24_x86_64
   manylinux.py --check TAG LIBRARY...  lists every versioned symbol and needed library,
                                        and fails when one is outside TAG's policy

A library fits a policy when every library it needs is one the policy lets a wheel take
from the system, and every symbol version it asks of them (GLIBC_, GLIBCXX_, CXXABI_,
GCC_) is one of the policy's: the sets below are the manylinux policies' own, for x86_64.
The versions are read with readelf, as the loader sees them.
"""

import re
import subprocess
import sys


def _versions(prefix, last_patch):
    """'3.4', '3.4.1', ... '3.4.N': a run of versions as the policies list them."""
    return [prefix] + [f"{prefix}.{n}" for n in range(1, last_patch + 1)]


_GCC = ["3.0", "3.3", "3.3.1", "3.4", "3.4.2", "3.4.4", "4.0.0", "4.2.0", "4.3.0", "4.7.0", "4.8.0"]
_GLIBC_2_5 = ["2.2.5", "2.2.6", "2.3", "2.3.2", "2.3.3", "2.3.4", "2.4", "2.5"]
_GLIBC_2_12 = _GLIBC_2_5 + [f"2.{n}" for n in range(6, 13)]
_GLIBC_2_17 = _GLIBC_2_12 + [f"2.{n}" for n in range(13, 18)]
_GLIBC_2_24 = _GLIBC_2_17 + ["2.18", "2.22", "2.23", "2.24"]

# Oldest first: the first that fits is the tag.
POLICIES = [
    ("manylinux_2_5_x86_64", {
        "GLIBC": _GLIBC_2_5, "GLIBCXX": _versions("3.4", 8), "CXXABI": _versions("1.3", 1),
        "GCC": ["3.0", "3.3", "3.3.1", "3.4", "3.4.2", "3.4.4", "4.0.0", "4.2.0"]}),
    ("manylinux_2_12_x86_64", {
        "GLIBC": _GLIBC_2_12, "GLIBCXX": _versions("3.4", 13), "CXXABI": _versions("1.3", 3),
        "GCC": _GCC[:9]}),
    ("manylinux_2_17_x86_64", {
        "GLIBC": _GLIBC_2_17, "GLIBCXX": _versions("3.4", 19), "CXXABI": _versions("1.3", 7) + ["TM_1"],
        "GCC": _GCC}),
    ("manylinux_2_24_x86_64", {
        "GLIBC": _GLIBC_2_24, "GLIBCXX": _versions("3.4", 22),
        "CXXABI": _versions("1.3", 10) + ["FLOAT128", "TM_1"], "GCC": _GCC}),
]

# The system libraries every policy above lets a wheel need.
SYSTEM_LIBRARIES = {
    "libgcc_s.so.1", "libstdc++.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libc.so.6",
    "libpthread.so.0", "libatomic.so.1", "libanl.so.1", "libnsl.so.1", "libutil.so.1", "libresolv.so.2",
    "libz.so.1",
}


def needs(library):
    """(the libraries it needs, {(library, 'GLIBC', '2.17'), ...} the symbol versions it asks)."""
    dynamic = subprocess.run(["readelf", "-d", "--wide", library], check=True, capture_output=True, text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
    info = subprocess.run(["readelf", "-V", "--wide", library], check=True, capture_output=True, text=True).stdout
    versions = set()
    current = None
    in_needs = False
    for line in info.splitlines():
        if "Version needs section" in line:
            in_needs = True
            continue
        if not in_needs:
            continue
        m = re.search(r"File: (\S+)", line)
        if m:
            current = m.group(1)
            continue
        m = re.search(r"Name: ([A-Z_0-9]+?)_([0-9][0-9.]*|TM_1|FLOAT128)\s", line + " ")
        if m and current:
            versions.add((current, m.group(1), m.group(2)))
    return needed, versions


def problems(tag, libraries):
    """What in the libraries is outside the policy of tag (empty when they fit)."""
    policy = dict(POLICIES).get(tag)
    if policy is None:
        return [f"no policy {tag} here (known: {', '.join(t for t, _ in POLICIES)})"]
    found = []
    for library in libraries:
        needed, versions = needs(library)
        found += [f"{library}: needs {n}, not a system library of {tag}" for n in needed
                  if n not in SYSTEM_LIBRARIES and not n.startswith("ld-linux")]
        for source, name, version in sorted(versions):
            if name in policy and version not in policy[name]:
                found.append(f"{library}: {name}_{version} (from {source}) is beyond {tag}")
    return found


def main(argv):
    if len(argv) >= 3 and argv[0] == "--check":
        tag, libraries = argv[1], argv[2:]
        for library in libraries:
            needed, versions = needs(library)
            print(f"{library}: needs {', '.join(needed)}; asks "
                  + ", ".join(f"{name}_{version}" for _, name, version in sorted(versions)))
        found = problems(tag, libraries)
        for p in found:
            print(p)
        return 1 if found else 0
    if not argv or argv[0].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    for tag, _ in POLICIES:
        if not problems(tag, argv):
            print(tag)
            return 0
    print("manylinux.py: the libraries fit none of the policies known here:", file=sys.stderr)
    for p in problems(POLICIES[-1][0], argv):
        print(f"  {p}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
