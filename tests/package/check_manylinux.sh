#!/usr/bin/env bash
# check_manylinux.sh CC CXX WORK_DIR
#
# scripts/manylinux.py on small libraries built here, each asking the system for one
# symbol version at which a policy draws its line. The tag it prints must be the oldest
# policy that allows that version, as the policies state their limits (glibc 2.17 and
# libstdc++ 3.4.19 with C++ ABI 1.3.7 for manylinux_2_17, ...): --check passes for that
# tag and fails for the policy before it, naming the version. A library that fits none,
# or needs a library that is not the system's, gets no tag.
set -u
cc=$1 cxx=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../scripts/manylinux.py
rm -rf "$work"
mkdir -p "$work"
. "$here/consume_common.sh"
[[ $(uname -m) == x86_64 ]] || { echo "skipped: the policies here are x86_64's"; exit 77; }

# name|compiler|source|tag (or -)|what the refusal of the policy before names
rows=(
    'puts|c|#include <stdio.h>
int f(void) { return puts("x"); }|manylinux_2_5_x86_64|'
    'memcpy|c|#include <string.h>
void *f(void *d, const void *s, size_t n) { return memcpy(d, s, n); }|manylinux_2_17_x86_64|GLIBC_2.14 (from libc.so.6) is beyond manylinux_2_12_x86_64'
    'clock-gettime|c|#include <time.h>
int f(struct timespec *t) { return clock_gettime(CLOCK_MONOTONIC, t); }|manylinux_2_17_x86_64|GLIBC_2.17 (from libc.so.6) is beyond manylinux_2_12_x86_64'
    'sized-delete|c++|void f(int *p) { ::operator delete(p, sizeof *p); }|manylinux_2_24_x86_64|CXXABI_1.3.9 (from libstdc++.so.6) is beyond manylinux_2_17_x86_64'
    'cxx11-string|c++|#include <stdexcept>
void f() { throw std::runtime_error("x"); }|manylinux_2_24_x86_64|GLIBCXX_3.4.21 (from libstdc++.so.6) is beyond manylinux_2_17_x86_64'
    'explicit-bzero|c|#include <string.h>
void f(void *p, size_t n) { explicit_bzero(p, n); }|-|GLIBC_2.25 (from libc.so.6) is beyond manylinux_2_24_x86_64'
    'private-library|c|int g(void);
int f(void) { return g(); }|-|needs libprivate.so, not a system library of manylinux_2_24_x86_64'
)
mapfile -t tags < <(/usr/bin/python3 -c 'import json, sys
print("\n".join(p["tag"] for p in json.load(open(sys.argv[1]))["policies"]))' "$here/../../scripts/manylinux-policies.json")

echo 'int g(void) { return 1; }' >"$work/private.c"
"$cc" -shared -fPIC "$work/private.c" -o "$work/libprivate.so" || { echo "FAIL: $cc did not build a library"; exit 1; }
for row in "${rows[@]}"; do
    IFS='|' read -r -d '' name lang source tag refusal <<<"$row"
    refusal=${refusal%$'\n'}
    compiler=$cc ext=c
    [[ $lang == c++ ]] && compiler=$cxx ext=cpp
    printf '%s\n' "$source" >"$work/$name.$ext"
    lib=$work/lib$name.so
    if ! "$compiler" -shared -fPIC -O2 "$work/$name.$ext" -L"$work" -lprivate -Wl,--as-needed -o "$lib" 2>"$work/$name.log"; then
        fail "$name: did not build"
        sed 's/^/    /' "$work/$name.log"
        continue
    fi
    got=$(/usr/bin/python3 "$script" "$lib" 2>"$work/$name.err")
    rc=$?
    if [[ $tag == - ]]; then
        if ((rc == 1)) && [[ -z "$got" ]] && grep -q -F "$refusal" "$work/$name.err"; then
            ok "$name: no tag ($refusal)"
        else
            fail "$name: got '$got' (exit $rc), expected no tag and '$refusal':"
            sed 's/^/    /' "$work/$name.err"
        fi
        continue
    fi
    [[ "$got" == "$tag" ]] || { fail "$name: tagged '$got', expected $tag"; continue; }
    /usr/bin/python3 "$script" --check "$tag" "$lib" >"$work/$name.check" 2>&1 ||
        { fail "$name: --check $tag refuses its own pick"; continue; }
    before=
    for t in "${tags[@]}"; do
        [[ $t == "$tag" ]] && break
        before=$t
    done
    if [[ -z "$before" ]]; then
        ok "$name: $tag, the oldest policy"
    elif ! /usr/bin/python3 "$script" --check "$before" "$lib" >"$work/$name.before" 2>&1 &&
        grep -q -F "$refusal" "$work/$name.before"; then
        ok "$name: $tag, since $refusal"
    else
        fail "$name: --check $before should fail with '$refusal':"
        sed 's/^/    /' "$work/$name.before"
    fi
done
if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "manylinux: all passed"
