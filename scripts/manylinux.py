#!/usr/bin/env python3
"""manylinux.py LIBRARY...: the oldest manylinux policy (x86_64) the shared libraries fit.

   manylinux.py LIBRARY...              prints the platform tag, manylinux_2_24_x86_64
   manylinux.py --check TAG LIBRARY...  lists every versioned symbol and needed library,
                                        and fails when one is outside TAG's policy

A library fits a policy when every library it needs is one the policy lets a wheel take
from the system, and every symbol version it asks of them (GLIBC_, GLIBCXX_, CXXABI_,
GCC_) is at most the policy's newest of that family or one of its named versions (TM_1,
FLOAT128). The policies are data, in manylinux-policies.json beside this script; the
versions are read with readelf, as the loader sees them.
"""

import json
import os
import re
import subprocess
import sys

POLICY_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "manylinux-policies.json")


def load_policies(path):
    """(the policies, oldest first, as {tag, newest, named}; the system libraries)."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    return data["policies"], set(data["system_libraries"])


def _number(version):
    return tuple(int(part) for part in version.split("."))


def allows(policy, name, version):
    """Whether the policy lets a library ask the system for symbol version NAME_VERSION."""
    if name not in policy["newest"]:
        return True
    if version in policy["named"].get(name, []):
        return True
    return version[0].isdigit() and _number(version) <= _number(policy["newest"][name])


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


def problems(tag, libraries, policies, system_libraries):
    """What in the libraries is outside the policy of tag (empty when they fit)."""
    policy = next((p for p in policies if p["tag"] == tag), None)
    if policy is None:
        return [f"no policy {tag} here (known: {', '.join(p['tag'] for p in policies)})"]
    found = []
    for library in libraries:
        needed, versions = needs(library)
        found += [f"{library}: needs {n}, not a system library of {tag}" for n in needed
                  if n not in system_libraries and not n.startswith("ld-linux")]
        for source, name, version in sorted(versions):
            if not allows(policy, name, version):
                found.append(f"{library}: {name}_{version} (from {source}) is beyond {tag}")
    return found


def main(argv):
    policies, system_libraries = load_policies(POLICY_FILE)
    if len(argv) >= 3 and argv[0] == "--check":
        tag, libraries = argv[1], argv[2:]
        for library in libraries:
            needed, versions = needs(library)
            print(f"{library}: needs {', '.join(needed)}; asks "
                  + ", ".join(f"{name}_{version}" for _, name, version in sorted(versions)))
        found = problems(tag, libraries, policies, system_libraries)
        for p in found:
            print(p)
        return 1 if found else 0
    if not argv or argv[0].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    for policy in policies:
        if not problems(policy["tag"], argv, policies, system_libraries):
            print(policy["tag"])
            return 0
    print("manylinux.py: the libraries fit none of the policies known here:", file=sys.stderr)
    for p in problems(policies[-1]["tag"], argv, policies, system_libraries):
        print(f"  {p}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
