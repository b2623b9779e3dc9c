#!/usr/bin/env bash
# hosts_cffi_session.sh SOURCE_DIR WORK_DIR ZKDEV FOCUS_LIB_DIR AXIS_LIB_DIR
#
# The headers as a tool that reads C declarations takes them: docs/hosts.md's cffi session
# run as it is written, from a source tree laid out from this build (its libraries and
# zkdev in build/debug); both headers, preprocessed with their DECLARATIONS_ONLY macro,
# declare exactly the exported functions to pycparser; cffi lays out every record, packed,
# as the C compiler does (sizes and every field's offset); and without the macro the
# headers still pack and check their records.
set -u
source_dir=$1 work=$2 zkdev=$3 focus_libs=$4 axis_libs=$5
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
. "$here/consume_common.sh"

if ! python3 -c 'import cffi, pycparser' 2>"$work/import.log"; then
    fail "python3 cannot import cffi and pycparser (python3-cffi, scripts/install-deps.sh):"
    sed 's/^/    /' "$work/import.log"
    exit 1
fi

tree=$work/tree
mkdir -p "$tree/build/debug/tools/zkdev"
ln -s "$source_dir/focus" "$tree/focus"
ln -s "$source_dir/axis" "$tree/axis"
ln -s "$focus_libs" "$tree/build/debug/focus"
ln -s "$axis_libs" "$tree/build/debug/axis"
ln -s "$zkdev" "$tree/build/debug/tools/zkdev/zkdev"

# --- the session, as written ------------------------------------------------------------
awk '/^### From the header, with cffi/ { found = 1 }
     found && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside' "$source_dir/docs/hosts.md" >"$work/session.sh"
if ! [[ -s "$work/session.sh" ]]; then
    fail "docs/hosts.md has no sh block under \"From the header, with cffi\""
else
    (cd "$tree" && env -u LD_LIBRARY_PATH timeout 60 bash -e "$work/session.sh") >"$work/session.log" 2>&1
    status=$?
    if ((status == 0)) && [[ "$(cat "$work/session.log")" == "0 0x103 15" ]]; then
        ok "docs/hosts.md's cffi session printed 0 0x103 15"
    else
        fail "docs/hosts.md's cffi session (exit $status), not 0 0x103 15:"
        sed 's/^/    /' "$work/session.log"
    fi
fi

# --- both headers through pycparser and cffi ----------------------------------------------
for header in focus/include/zorvane.h:ZORVANE:focus axis/include/kelmir.h:KELMIR:axis; do
    IFS=: read -r path prefix room <<<"$header"
    cc -E -P "-D${prefix}_DECLARATIONS_ONLY" "$source_dir/$path" >"$work/$room.cdef" ||
        fail "cc -E -P -D${prefix}_DECLARATIONS_ONLY $path"
done
# Both at once, as a host of both would read them: stdint.h's declarations once.
printf '#include "zorvane.h"\n#include "kelmir.h"\n' |
    cc -E -P -DZORVANE_DECLARATIONS_ONLY -DKELMIR_DECLARATIONS_ONLY -I "$source_dir/focus/include" \
        -I "$source_dir/axis/include" -x c - >"$work/both.cdef" || fail "cc -E -P of both headers"

got=$(python3 - "$work" "$source_dir" <<'PY'
import sys
import pycparser
from pycparser import c_ast

work, source = sys.argv[1], sys.argv[2]
for room in ("focus", "axis"):
    ast = pycparser.CParser().parse(open(f"{work}/{room}.cdef").read())
    declared = sorted(d.name for d in ast.ext if isinstance(d, c_ast.Decl) and isinstance(d.type, c_ast.FuncDecl))
    exported = sorted(line.strip() for line in open(f"{source}/{room}/exports.txt")
                      if line.strip() and not line.startswith("#"))
    if declared != exported:
        print(f"{room}: declared {declared}, exported {exported}")
PY
)
[[ -z "$got" ]] && ok "pycparser reads both headers: every exported function and no other" || fail "$got"

# The records as cffi lays them out, packed, against the C compiler's layout of the header
# compiled as it is: a C program made from cffi's own list of the fields prints the same.
if python3 - "$work" >"$work/cffi-layout.txt" 2>"$work/cffi.log" <<'PY'
import sys
import cffi

work = sys.argv[1]
ffi = cffi.FFI()
ffi.cdef(open(f"{work}/both.cdef").read(), packed=True)
program = ['#include <stddef.h>', '#include <stdio.h>', '#include "zorvane.h"', '#include "kelmir.h"', 'int main(void) {']
for name in ("focus_sync_time", "focus_result", "focus_sys_info", "axis_limits", "axis_motion", "axis_upload_data"):
    print(f"{name} {ffi.sizeof(name)}")
    program.append(f'printf("{name} %zu\\n", sizeof({name}));')
    for field, f in ffi.typeof(name).fields:
        print(f"{name}.{field} {f.offset}")
        program.append(f'printf("{name}.{field} %zu\\n", offsetof({name}, {field}));')
program += ["return 0;", "}"]
open(f"{work}/layout.c", "w").write("\n".join(program) + "\n")
PY
then
    if cc -o "$work/layout" "$work/layout.c" -I "$source_dir/focus/include" -I "$source_dir/axis/include" \
        2>"$work/layout-build.log" && "$work/layout" >"$work/c-layout.txt"; then
        if diff "$work/c-layout.txt" "$work/cffi-layout.txt" >"$work/layout.diff"; then
            ok "cffi lays out the $(grep -c -v '\.' "$work/c-layout.txt") records, packed, as the C compiler does"
        else
            fail "the records' layout, C (<) against cffi packed (>):"
            sed 's/^/    /' "$work/layout.diff"
        fi
    else
        fail "the layout program did not build or run:"
        sed 's/^/    /' "$work/layout-build.log"
    fi
else
    fail "cffi did not take both headers:"
    sed 's/^/    /' "$work/cffi.log"
fi

# --- without the macro, as every compiler takes the headers ---------------------------------
for path in focus/include/zorvane.h axis/include/kelmir.h; do
    c=$(cc -E -P "$source_dir/$path")
    cxx=$(c++ -x c++ -E -P "$source_dir/$path")
    grep -q -F '#pragma pack(push, 1)' <<<"$c" && grep -q -F '#pragma pack(pop)' <<<"$c" &&
        grep -q -F '_Static_assert(sizeof(' <<<"$c" && grep -q -F 'static_assert(sizeof(' <<<"$cxx" &&
        ok "$path without the macro: packed records and their size checks, in C and C++" ||
        fail "$path without the macro lacks its #pragma pack lines or its size checks"
done
exit $((failures > 0))
