#!/usr/bin/env bash
# example_build_lines.sh BUILD_DIR SOURCE_DIR WORK_DIR ZKDEV FOCUS_LIB_DIR AXIS_LIB_DIR [BINDING_DLL]
#
# Runs the command lines that the examples' header comments give ("$ " lines, a trailing
# backslash continuing one) as they are written, in the folder each group of them is for:
# the top of a source tree whose libraries (and binding) are built in build/debug, laid
# out here from this build; or the example's folder in an installation made here, with
# its lib/pkgconfig on PKG_CONFIG_PATH. Nothing else of the environment helps: no
# LD_LIBRARY_PATH or MONO_PATH but what a line sets itself. FOCUS_PORT and AXIS_PORT
# stand for the simulators' ports. Each group must build a program that runs the whole
# session.
set -u
build=$1 source_dir=$2 work=$3 zkdev=$4 focus_libs=$5 axis_libs=$6 binding=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
. "$here/consume_common.sh"

# The folders of the two kinds.
tree=$work/tree
mkdir -p "$tree/build/debug/bindings"
ln -s "$source_dir/focus" "$tree/focus"
ln -s "$source_dir/axis" "$tree/axis"
ln -s "$source_dir/examples" "$tree/examples"
ln -s "$focus_libs" "$tree/build/debug/focus"
ln -s "$axis_libs" "$tree/build/debug/axis"
[[ -z "$binding" ]] || ln -s "$binding" "$tree/build/debug/bindings/"
prefix=$work/prefix
quiet "$work/install.log" cmake --install "$build" --prefix "$prefix" || { fail "cmake --install"; exit 1; }
pkgconfig=$(dirname "$(find "$prefix" -name zorvane.pc | head -n 1)")
examples=$(dirname "$(find "$prefix" -path '*/examples/c/host.c' | head -n 1)")/..

start_simulators "$zkdev"

# The groups of "$ " lines of FILE, one line each (continuations joined), groups apart by
# an empty line.
command_groups() {
    awk '
        { sub(/^( \*|\/\/)/, "") }
        joining { part = $0; sub(/^ +/, "", part); line = line " " part }
        !joining && /^ +\$ / { line = $0; sub(/^ +\$ /, "", line); started = 1 }
        joining || started {
            started = 0
            joining = sub(/ *\\$/, "", line)
            if (!joining) { print line; in_group = 1 }
            next
        }
        in_group { print ""; in_group = 0 }
        END { if (in_group) print "" }' "$1"
}

# run_group NAME FOLDER ENV... -- LINE...: each line in FOLDER; the last runs the session.
run_group() {
    local name=$1 folder=$2
    shift 2
    local env=()
    while [[ $1 != -- ]]; do env+=("$1"); shift; done
    shift
    local line log=$work/$name.log
    for line in "$@"; do
        line=${line//FOCUS_PORT/$work/focus}
        line=${line//AXIS_PORT/$work/axis}
        (cd "$folder" && env -u LD_LIBRARY_PATH -u MONO_PATH "${env[@]}" bash -c "$line") >"$log" 2>&1
        local status=$?
        if ((status != 0)); then
            fail "$name: '$line' in $folder exited with $status:"
            sed 's/^/    /' "$log"
            return
        fi
    done
    if grep -q -F -x "axis_read_upload() = 0" "$log"; then
        ok "$name: the lines as written built a program that ran the session"
    else
        fail "$name: the last line did not run the session:"
        sed 's/^/    /' "$log"
    fi
}

# Each example with the folder of each of its groups, in order.
while read -r file kinds; do
    mapfile -t lines < <(command_groups "$source_dir/$file")
    groups=()
    group=()
    for line in "${lines[@]}"; do
        if [[ -z "$line" ]]; then
            groups+=("$(printf '%s\n' "${group[@]}")")
            group=()
        else
            group+=("$line")
        fi
    done
    read -r -a kinds <<<"$kinds"
    if ((${#groups[@]} != ${#kinds[@]})); then
        fail "$file has ${#groups[@]} groups of command lines, and this script knows ${#kinds[@]}"
        continue
    fi
    for i in "${!kinds[@]}"; do
        mapfile -t group <<<"${groups[$i]}"
        name="${file##*/} (${kinds[$i]})"
        case ${kinds[$i]} in
        tree)
            if [[ $file == *.cs && ( -z "$binding" || -z "$(command -v mcs)" || -z "$(command -v mono)" ) ]]; then
                echo "skipped: $name: no binding assembly, mcs or mono here"
                continue
            fi
            run_group "$name" "$tree" -- "${group[@]}" ;;
        installed)
            run_group "$name" "$examples/$(basename "$(dirname "$file")")" "PKG_CONFIG_PATH=$pkgconfig" -- "${group[@]}" ;;
        esac
    done
done <<'TABLE'
examples/c/host.c tree installed
examples/cpp/host.cpp installed
examples/csharp/Host.cs tree
TABLE
exit $((failures > 0))
