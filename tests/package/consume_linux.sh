#!/usr/bin/env bash
# consume_linux.sh install|deb BUILD_DIR WORK_DIR VERSION C_COMPILER
#
# What an integrator does with a Linux build, against the simulators on pseudo-terminals:
#   install  `cmake --install BUILD_DIR` into a staging prefix;
#   deb      the Debian package made by cpack from BUILD_DIR, checked (fields, listing,
#            what apt-get would do with it) and unpacked with dpkg -x into a scratch root
#            (it is not installed on this machine).
# Then, against that tree: the installed layout (SONAME, CMake and pkg-config files, tools,
# LICENSE); the installed zkctl and zkdev start without LD_LIBRARY_PATH; a host project with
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
case $mode in
install)
    prefix=$work/stage
    quiet "$work/install.log" cmake --install "$build" --prefix "$prefix" || { echo "FAIL: cmake --install"; exit 1; }
    pc_env=(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig")
    ;;
deb)
    quiet "$work/cpack.log" cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" || { echo "FAIL: cpack"; exit 1; }
    deb=$(ls "$work"/cpack/*.deb 2>/dev/null | head -n 1)
    [[ -n "$deb" ]] || { echo "FAIL: cpack made no .deb"; exit 1; }
    arch=$(dpkg --print-architecture)
    [[ "${deb##*/}" == "zorvane-kelmir_${version}_${arch}.deb" ]] && ok "package ${deb##*/}" ||
        fail "package name ${deb##*/}, expected zorvane-kelmir_${version}_${arch}.deb"
    for field in "Package=zorvane-kelmir" "Version=${version}" "Architecture=${arch}"; do
        got=$(dpkg-deb -f "$deb" "${field%%=*}")
        [[ "$got" == "${field#*=}" ]] || fail "control field ${field%%=*}: '${got}', expected '${field#*=}'"
    done
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ "$depends" == *libc6* && "$depends" == *libstdc++6* ]] && ok "Depends: $depends" ||
        fail "Depends lacks libc6 or libstdc++6: '$depends'"
    # apt-get resolves the package file and its dependencies without installing anything.
    if command -v apt-get >/dev/null; then
        if apt-get install -s "$deb" >"$work/apt.log" 2>&1 && grep -q "^Inst zorvane-kelmir " "$work/apt.log"; then
            ok "apt-get install -s ./${deb##*/} would install it"
        else
            fail "apt-get install -s ./${deb##*/}"
            sed 's/^/    /' "$work/apt.log"
        fi
    fi
    root=$work/root
    dpkg -x "$deb" "$root"
    prefix=$root/usr
    runtime_path=$prefix/lib
    # The .pc files name /usr, where the package installs; the sysroot points them here.
    pc_env=(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root")
    ;;
*)
    echo "usage: $0 install|deb BUILD_DIR WORK_DIR VERSION C_COMPILER" >&2
    exit 2
    ;;
esac

# --- the installed layout ---------------------------------------------------------------
for f in include/zorvane.h include/kelmir.h bin/zkctl bin/zkdev \
    lib/libzorvane.so lib/libkelmir.so lib/libzorvane.so.0 lib/libkelmir.so.0 \
    "lib/libzorvane.so.$version" "lib/libkelmir.so.$version" \
    lib/cmake/Zorvane/ZorvaneConfig.cmake lib/cmake/Zorvane/ZorvaneConfigVersion.cmake \
    lib/cmake/Kelmir/KelmirConfig.cmake lib/cmake/Kelmir/KelmirConfigVersion.cmake \
    lib/pkgconfig/zorvane.pc lib/pkgconfig/kelmir.pc \
    share/doc/zorvane-kelmir/LICENSE share/doc/zorvane-kelmir/README.md share/doc/zorvane-kelmir/windows.md; do
    [[ -e "$prefix/$f" ]] || fail "not installed: $f"
done
for lib in zorvane kelmir; do
    soname=$(readelf -d "$prefix/lib/lib$lib.so.$version" 2>/dev/null | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    [[ "$soname" == "lib$lib.so.${version%%.*}" ]] && ok "lib$lib.so SONAME $soname" ||
        fail "lib$lib.so SONAME '$soname', expected lib$lib.so.${version%%.*}"
    if [[ $mode == deb ]] && readelf -S "$prefix/lib/lib$lib.so.$version" | grep -q -E '\.debug_|\.symtab'; then
        fail "lib$lib.so in the package is not stripped"
    fi
done

# --- the simulators, from the installed tools -------------------------------------------
start_simulators "$prefix/bin/zkdev"

got=$("$prefix/bin/zkctl" --version 2>&1)
[[ "$got" == "zkctl $version" ]] && ok "installed zkctl --version: $got" || fail "installed zkctl --version: '$got'"
if "$prefix/bin/zkctl" focus --port "$work/focus" laser-on 50 >"$work/zkctl.log" 2>&1; then
    ok "installed zkctl starts without LD_LIBRARY_PATH and drives zkdev"
else
    fail "installed zkctl focus laser-on 50"
    sed 's/^/    /' "$work/zkctl.log"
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
    if grep -q -F -- "-- Zorvane $version from $prefix/lib/cmake/Zorvane" "$work/cmake-consumer.log"; then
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
    grep -q -F "$prefix/lib/cmake/Zorvane/ZorvaneConfig.cmake, version: $version" "$work/cmake-wrong-major.log"; then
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
