#!/usr/bin/env bash
# consume_linux.sh install|deb BUILD_DIR WORK_DIR VERSION C_COMPILER
#
# What an integrator does with a Linux build, against the simulators on pseudo-terminals:
#   install  `cmake --install BUILD_DIR` into a staging prefix;
#   deb      the Debian packages in BUILD_DIR (build/packages, made by scripts/package.sh
#            deb): runtime, -dev and tools packages checked (fields, what apt-get would do
#            with them, no run path) and unpacked with dpkg -x into a scratch
#            root (they are not installed on this machine).
# Then, against that tree: the installed layout (SONAME, CMake and pkg-config files, tools,
# LICENSE, the tools' man pages with every subcommand and option of their help); the
# installed zkctl and zkdev start without LD_LIBRARY_PATH; a host project with
# find_package and one linked by hand with pkg-config build and run against zkdev; and a
# host asking for another major version fails at configure time.
set -u
mode=$1 build=$2 work=$3 version=$4 cc=$5
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

rm -rf "$work"
mkdir -p "$work"
. "$here/consume_common.sh"

# --- the tree to consume: prefix, and how pkg-config and the run find it ---------------
runtime_path=""   # LD_LIBRARY_PATH for programs linked by hand, when the tree is not installed
pc_env=()
libdir=lib
tools_env=()
case $mode in
install)
    prefix=$work/stage
    quiet "$work/install.log" cmake --install "$build" --prefix "$prefix" || { echo "FAIL: cmake --install"; exit 1; }
    pc_env=(PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig")
    ;;
deb)
    # BUILD_DIR is the folder of the packages (build/packages).
    arch=$(dpkg --print-architecture)
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    if [[ ! -f "$build/libzorvane0_${version}_${arch}.deb" ]]; then
        echo "skipped: no libzorvane0_${version}_${arch}.deb in $build: run scripts/package.sh deb"
        exit 77
    fi
    debs=()
    for p in libzorvane0 libkelmir0 libzorvane-dev libkelmir-dev zorvane-kelmir-tools; do
        deb=$build/${p}_${version}_${arch}.deb
        if [[ -f "$deb" ]]; then
            debs+=("$deb")
            got=$(dpkg-deb -f "$deb" Version)
            [[ "$got" == "$version" ]] || fail "$p: Version '$got', expected '$version'"
        else
            fail "no ${deb##*/} in $build"
        fi
    done
    ((${#debs[@]} == 5)) || { echo "$failures check(s) failed"; exit 1; }
    for lib in zorvane kelmir; do
        depends=$(dpkg-deb -f "$build/lib${lib}0_${version}_${arch}.deb" Depends)
        [[ "$depends" == *libc6* && "$depends" == *libstdc++6* ]] && ok "lib${lib}0 Depends: $depends" ||
            fail "lib${lib}0 Depends lacks libc6 or libstdc++6: '$depends'"
        depends=$(dpkg-deb -f "$build/lib${lib}-dev_${version}_${arch}.deb" Depends)
        [[ "$depends" == *"lib${lib}0 (= $version)"* ]] && ok "lib${lib}-dev depends on lib${lib}0 (= $version)" ||
            fail "lib${lib}-dev Depends: '$depends'"
    done
    # apt-get resolves the package files, named as the README names them, and their
    # dependencies without installing anything.
    if command -v apt-get >/dev/null; then
        rel=()
        for deb in "${debs[@]}"; do rel+=("./$(realpath --relative-to="$source_dir" "$deb")"); done
        if (cd "$source_dir" && apt-get install -s "${rel[@]}") >"$work/apt.log" 2>&1 &&
            grep -q "^Inst libzorvane-dev " "$work/apt.log" && grep -q "^Inst zorvane-kelmir-tools " "$work/apt.log"; then
            ok "apt-get install -s ${rel[*]} would install them"
        else
            fail "apt-get install -s ${rel[*]}"
            sed 's/^/    /' "$work/apt.log"
        fi
    fi
    root=$work/root
    for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
    prefix=$root/usr
    libdir=lib/$multiarch
    # Not installed on this machine: the loader is told where the unpacked libraries are.
    runtime_path=$prefix/$libdir
    tools_env=(LD_LIBRARY_PATH="$runtime_path")
    # The .pc files name /usr, where the packages install; the sysroot points them here.
    pc_env=(PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root")
    ;;
*)
    echo "usage: $0 install|deb BUILD_DIR WORK_DIR VERSION C_COMPILER" >&2
    exit 2
    ;;
esac

# help_tree TOOL [COMMAND...]: for the command and every subcommand under it, one line
# "COMMAND PATH|OPTION" per option its --help names, and "COMMAND PATH|" for the command.
help_tree() {
    local tool=$1 help sub
    shift
    help=$(env "${tools_env[@]}" "$prefix/bin/$tool" "$@" --help 2>&1)
    echo "$*|"
    grep -o -E -- '--[a-z][a-z0-9-]+' <<<"$help" | sort -u | sed "s/^/$*|/"
    for sub in $(sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\)  .*/\1/p' <<<"$help"); do
        help_tree "$tool" "$@" "$sub"
    done
}
# check_man_page TOOL PAGE: the page (roff) has a section for every subcommand, at every
# depth, that names every option its --help names; and the EXAMPLES and SEE ALSO sections.
check_man_page() {
    local tool=$1 page commands=0 missing=() line path option section
    page=$(sed 's/\\-/-/g' <<<"$2")
    while IFS='|' read -r path option; do
        if [[ -z "$path" ]]; then
            # The top level: its help also names the options in its subcommands' descriptions.
            section=$page
        else
            section=$(awk -v head=".SS \"$tool $path\"" '$0 == head {on = 1; next} on && /^\.S[SH] / {exit} on' <<<"$page")
        fi
        if [[ -z "$option" ]]; then
            [[ -z "$path" || -n "$section" ]] && commands=$((commands + 1)) || missing+=("section '$tool $path'")
        elif [[ "$option" != --help ]] || [[ -z "$path" ]]; then
            grep -q -F -- "$option" <<<"$section" || missing+=("$option of '$tool $path'")
        fi
    done < <(help_tree "$tool")
    if ((${#missing[@]} == 0)); then
        ok "man page of $tool: $commands commands with every option their --help names"
    else
        fail "man page of $tool lacks: ${missing[*]}"
    fi
    for heading in EXAMPLES '"SEE ALSO"'; do
        grep -q -x -F ".SH $heading" <<<"$page" || fail "man page of $tool has no $heading"
    done
    # SEE ALSO names the docs as the packages install them (gzipped over 4 kB).
    if [[ $mode == deb ]]; then
        while read -r line; do
            [[ -e "$root${line%,}" ]] || fail "man page of $tool names ${line%,} in SEE ALSO, which is not installed"
        done < <(sed -n '/^\.SH "SEE ALSO"$/,/^\.SH /p' <<<"$page" | grep '^/')
    fi
    # The docs' own command lines are the examples.
    while read -r line; do
        grep -q -x -F -- "$line" <<<"$page" || fail "man page of $tool lacks the example '$line'"
    done < <(sed -n "s/^    \\($tool [^#]*[^# ]\\) *\\(#.*\\)\\{0,1\\}\$/\\1/p" "$source_dir/docs/tools.md")
}

# --- the installed layout ---------------------------------------------------------------
docdir=share/doc/zorvane-kelmir
[[ $mode == deb ]] && docdir=share/doc/zorvane-kelmir-tools
for f in include/zorvane.h include/kelmir.h bin/zkctl bin/zkdev \
    $libdir/libzorvane.so $libdir/libkelmir.so $libdir/libzorvane.so.0 $libdir/libkelmir.so.0 \
    "$libdir/libzorvane.so.$version" "$libdir/libkelmir.so.$version" \
    $libdir/cmake/Zorvane/ZorvaneConfig.cmake $libdir/cmake/Zorvane/ZorvaneConfigVersion.cmake \
    $libdir/cmake/Kelmir/KelmirConfig.cmake $libdir/cmake/Kelmir/KelmirConfigVersion.cmake \
    $libdir/pkgconfig/zorvane.pc $libdir/pkgconfig/kelmir.pc \
    $docdir/README.md $docdir/panel.png $docdir/examples/c/host.c; do
    # dh_compress compresses the longer documents of a Debian package.
    [[ -e "$prefix/$f" || ($mode == deb && -e "$prefix/$f.gz") ]] || fail "not installed: $f"
done
if [[ $mode == install ]]; then
    [[ -e "$prefix/$docdir/LICENSE" ]] || fail "not installed: $docdir/LICENSE"
    for tool in zkctl zkdev; do
        if [[ -e "$prefix/share/man/man1/$tool.1" ]]; then
            check_man_page "$tool" "$(cat "$prefix/share/man/man1/$tool.1")"
        else
            fail "not installed: share/man/man1/$tool.1"
        fi
    done
else
    [[ -e "$prefix/share/doc/libzorvane0/copyright" ]] || fail "no copyright file in libzorvane0"
    for tool in zkctl zkdev; do
        if [[ -e "$prefix/share/man/man1/$tool.1.gz" ]]; then
            check_man_page "$tool" "$(zcat "$prefix/share/man/man1/$tool.1.gz")"
        else
            fail "no man page for $tool"
        fi
    done
    for program in bin/zkctl bin/zkdev; do
        ! readelf -d "$prefix/$program" | grep -q -E 'RPATH|RUNPATH' && ok "$program carries no run path" ||
            fail "$program carries a run path: $(readelf -d "$prefix/$program" | grep -E 'RPATH|RUNPATH')"
    done
fi
for lib in zorvane kelmir; do
    soname=$(readelf -d "$prefix/$libdir/lib$lib.so.$version" 2>/dev/null | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    [[ "$soname" == "lib$lib.so.${version%%.*}" ]] && ok "lib$lib.so SONAME $soname" ||
        fail "lib$lib.so SONAME '$soname', expected lib$lib.so.${version%%.*}"
    if [[ $mode == deb ]] && readelf -S "$prefix/$libdir/lib$lib.so.$version" | grep -q -E '\.debug_|\.symtab'; then
        fail "lib$lib.so in the package is not stripped"
    fi
done

# --- the simulators, from the installed tools -------------------------------------------
start_simulators "$prefix/bin/zkdev"

got=$(env "${tools_env[@]}" "$prefix/bin/zkctl" --version 2>&1)
[[ "$got" == "zkctl $version" ]] && ok "installed zkctl --version: $got" || fail "installed zkctl --version: '$got'"
if env "${tools_env[@]}" "$prefix/bin/zkctl" focus --port "$work/focus" laser-on 50 >"$work/zkctl.log" 2>&1; then
    if ((${#tools_env[@]} == 0)); then
        ok "installed zkctl starts without LD_LIBRARY_PATH and drives zkdev"
    else
        ok "unpacked zkctl drives zkdev (${tools_env[*]})"
    fi
else
    fail "installed zkctl focus laser-on 50"
    sed 's/^/    /' "$work/zkctl.log"
fi

# --- the Python package of the Debian packages, with the runtime packages alone ----------
if [[ $mode == deb ]]; then
    pydeb=$build/python3-zorvane-kelmir_${version}_all.deb
    if [[ -f "$pydeb" ]]; then
        pyroot=$work/pyroot
        for deb in "$pydeb" "$build/libzorvane0_${version}_${arch}.deb" "$build/libkelmir0_${version}_${arch}.deb" \
            "$build/libzorvane-dev_${version}_${arch}.deb"; do
            dpkg -x "$deb" "$pyroot"
        done
        # The package asks the loader for the run-time name, libzorvane.so.0, before the
        # development link libzorvane.so (here too, from libzorvane-dev), which may be
        # another install's.
        if env -i PATH=/usr/bin:/bin PYTHONPATH="$pyroot/usr/lib/python3/dist-packages" \
            LD_LIBRARY_PATH="$pyroot/usr/lib/$multiarch" /usr/bin/python3 -c '
import sys, zorvane_kelmir as zk
from zorvane_kelmir import _library
with zk.Focus(sys.argv[1]) as focus:
    focus.laser_on(50)
    focus.laser_off()
print(_library.load("zorvane")._name, zk.__version__)' "$work/focus" >"$work/python3-deb.log" 2>&1 &&
            grep -q -x "libzorvane.so.0 $version" "$work/python3-deb.log"; then
            ok "python3-zorvane-kelmir drives zkdev on the runtime packages' libzorvane.so.0"
        else
            fail "python3-zorvane-kelmir with the runtime packages:"
            sed 's/^/    /' "$work/python3-deb.log"
        fi
    else
        fail "no ${pydeb##*/} in $build"
    fi
fi

# check_consumer NAME DIR RUNTIME_PATH: DIR holds consumer_host and consumer_version.
check_consumer() {
    local name=$1 dir=$2 path=$3 out
    out=$(LD_LIBRARY_PATH=$path "$dir/consumer_version" 2>&1)
    if [[ "$out" == "Zorvane $version ($version)"$'\n'"Kelmir $version ($version)" ]]; then
        ok "$name: headers say version $version"
    else
        fail "$name: consumer_version printed: $out"
    fi
    if LD_LIBRARY_PATH=$path "$dir/consumer_host" "$work/focus" "$work/axis" >"$work/$name-host.log" 2>&1; then
        ok "$name: the example host ran against zkdev"
    else
        fail "$name: the example host against zkdev"
        sed 's/^/    /' "$work/$name-host.log"
    fi
}

# --- a host project with find_package ---------------------------------------------------
consumer_args=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_BUILD_TYPE=Release)
if quiet "$work/cmake-consumer.log" cmake -S "$here/consumer" -B "$work/cmake-consumer" \
    -DCMAKE_PREFIX_PATH="$prefix" "${consumer_args[@]}" &&
    quiet "$work/cmake-consumer-build.log" cmake --build "$work/cmake-consumer"; then
    if grep -q -F -- "-- Zorvane $version from $prefix/$libdir/cmake/Zorvane" "$work/cmake-consumer.log"; then
        ok "find_package found Zorvane $version in the installed tree"
    else
        fail "find_package did not take the installed tree"
        grep -E "Zorvane|Kelmir" "$work/cmake-consumer.log" | sed 's/^/    /'
    fi
    check_consumer find_package "$work/cmake-consumer" ""
else
    fail "the find_package consumer did not build"
fi

# Asking for another major version fails at configure time with CMake's own message.
next_major=$((${version%%.*} + 1))
if cmake -S "$here/consumer" -B "$work/cmake-wrong-major" -DCMAKE_PREFIX_PATH="$prefix" \
    -DZK_WANT_MAJOR="$next_major" "${consumer_args[@]}" >"$work/cmake-wrong-major.log" 2>&1; then
    fail "find_package(Zorvane $next_major) was accepted by version $version"
elif grep -q -F "compatible with requested version \"$next_major\"" "$work/cmake-wrong-major.log" &&
    grep -q -F "$prefix/$libdir/cmake/Zorvane/ZorvaneConfig.cmake, version: $version" "$work/cmake-wrong-major.log"; then
    ok "find_package(Zorvane $next_major) refused at configure time"
else
    fail "find_package(Zorvane $next_major) failed without CMake's version message"
    sed 's/^/    /' "$work/cmake-wrong-major.log"
fi

# --- a program linked by hand with pkg-config --------------------------------------------
pc() { env "${pc_env[@]}" pkg-config "$@"; }
got=$(pc --modversion zorvane kelmir 2>&1 | tr '\n' ' ')
[[ "$got" == "$version $version " ]] && ok "pkg-config versions: $got" || fail "pkg-config --modversion: '$got'"
mkdir -p "$work/pkg-config-consumer"
if flags=$(pc --cflags --libs zorvane kelmir) &&
    quiet "$work/pc-build.log" "$cc" -o "$work/pkg-config-consumer/consumer_host" "$source_dir/examples/c/host.c" $flags &&
    quiet "$work/pc-build.log" "$cc" -o "$work/pkg-config-consumer/consumer_version" "$here/consumer/consumer_version.c" $flags; then
    check_consumer pkg-config "$work/pkg-config-consumer" "$runtime_path"
else
    fail "the pkg-config consumer did not build (flags: ${flags:-none})"
fi

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "consumers of the ${mode} tree: all passed"
