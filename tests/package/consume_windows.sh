#!/usr/bin/env bash
# consume_windows.sh install|zip BUILD_DIR WORK_DIR VERSION TOOLCHAIN_FILE TRIPLET ARCH NATIVE_ZKDEV VERSION_RESOURCE_EXE
#
# What an integrator does with a Windows build, under Wine against the native simulators:
#   install  `cmake --install BUILD_DIR` into a staging prefix;
#   zip      the release zip made by cpack from BUILD_DIR (ARCH x64 or x86): its listing,
#            stripped DLLs of the right architecture, the .def files and the version
#            resources; then unpacked.
# Then, against that tree: a host project cross-built with find_package and run under
# Wine; the same host linked by hand against import libraries made from the .def files;
# the packaged zkctl.exe started next to its DLLs.
set -u
mode=$1 build=$2 work=$3 version=$4 toolchain=$5 triplet=$6 arch=$7 zkdev=$8 version_resource=$9
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
objdump=$triplet-objdump
unset WINEPATH

# The Windows name of a Linux path, on Wine's drive Z:.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
# wine_out PROGRAM ARGS...: the program's output under Wine, without carriage returns.
wine_out() { wine "$@" 2>&1 | tr -d '\r'; }

rm -rf "$work"
mkdir -p "$work"
. "$here/consume_common.sh"

case $mode in
install)
    prefix=$work/stage
    quiet "$work/install.log" cmake --install "$build" --prefix "$prefix" || { echo "FAIL: cmake --install"; exit 1; }
    ;;
zip)
    name=zorvane-kelmir-$version-windows-$arch
    quiet "$work/cpack.log" cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" || { echo "FAIL: cpack"; exit 1; }
    zip=$work/cpack/$name.zip
    [[ -f "$zip" ]] || { echo "FAIL: cpack made no $name.zip"; ls "$work/cpack"; exit 1; }

    # The listing: exactly these files (and whatever documentation docs/ holds).
    expected="CHANGELOG.md LICENSE README.md bin/kelmir.dll bin/zkctl.exe bin/zkdev.exe bin/zorvane.dll doc/panel.png
              include/kelmir.h include/zorvane.h lib/kelmir.def lib/kelmir.lib lib/zorvane.def lib/zorvane.lib
              lib/cmake/Kelmir/KelmirConfig.cmake lib/cmake/Kelmir/KelmirConfigVersion.cmake
              lib/cmake/Kelmir/KelmirTargets-release.cmake lib/cmake/Kelmir/KelmirTargets.cmake
              lib/cmake/Zorvane/ZorvaneConfig.cmake lib/cmake/Zorvane/ZorvaneConfigVersion.cmake
              lib/cmake/Zorvane/ZorvaneTargets-release.cmake lib/cmake/Zorvane/ZorvaneTargets.cmake"
    expected=$(tr -s ' \n' '\n\n' <<<"$expected" | sed '/^$/d' | sort)
    listing=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
    got=$(sed -n "s|^$name/||p" <<<"$listing" | grep -v -E '^doc/[^/]*\.md$|^examples/' || true)
    others=$(grep -c -E "^$name/(doc/[^/]*\.md|examples/.*)$" <<<"$listing")
    if [[ "$got" == "$expected" && $(wc -l <<<"$listing") -eq $(($(wc -l <<<"$got") + others)) ]]; then
        ok "$name.zip holds exactly the expected files, under $name/"
    else
        fail "$name.zip listing differs:"
        diff <(echo "$expected") <(echo "$got") | sed -n 's/^[<>]/    &/p'
        grep -v "^$name/" <<<"$listing" | sed 's/^/    outside the top folder: /'
    fi
    for f in doc/windows.md doc/hosts.md examples/c/host.c examples/python/host.py; do
        grep -q "^$name/$f$" <<<"$listing" || fail "$name.zip has no $f"
    done
    # Its README names what the zip holds.
    readme=$(unzip -p "$zip" "$name/README.md")
    for f in bin/zorvane.dll lib/zorvane.def lib/cmake/Zorvane/ include/zorvane.h examples/ doc/ Zorvane_DIR; do
        [[ "$readme" == *"$f"* ]] || fail "$name.zip's README does not mention $f"
    done

    mkdir -p "$work/unzip"
    (cd "$work/unzip" && cmake -E tar xf "$zip") || { echo "FAIL: unpacking $name.zip"; exit 1; }
    prefix=$work/unzip/$name

    # Stripped DLLs of the right architecture.
    pe_format=pei-x86-64
    [[ $arch == x86 ]] && pe_format=pei-i386
    for f in bin/zorvane.dll bin/kelmir.dll bin/zkctl.exe bin/zkdev.exe; do
        headers=$("$objdump" -h "$prefix/$f")
        format=$(sed -n 's/.*file format //p' <<<"$headers" | head -n 1)
        [[ "$format" == "$pe_format" ]] || fail "$f is $format, expected $pe_format"
        if grep -q -E ' \.debug_' <<<"$headers"; then
            fail "$f carries debug sections"
        else
            ok "$f: $format, no debug sections, $(stat -c %s "$prefix/$f") bytes"
        fi
    done

    # The version resources, as Windows reads them.
    if wine_out "$version_resource" "$version" "$(winpath "$prefix/bin/zorvane.dll")" Zorvane \
        "$(winpath "$prefix/bin/kelmir.dll")" Kelmir "$(winpath "$prefix/bin/zkctl.exe")" "Zorvane and Kelmir" \
        "$(winpath "$prefix/bin/zkdev.exe")" "Zorvane and Kelmir" >"$work/version-resource.log"; then
        ok "version resources of the zip's DLLs and tools say $version"
    else
        fail "version resources:"
        sed 's/^/    /' "$work/version-resource.log"
    fi
    ;;
*)
    echo "usage: $0 install|zip BUILD_DIR WORK_DIR VERSION TOOLCHAIN_FILE TRIPLET ARCH NATIVE_ZKDEV VERSION_RESOURCE_EXE" >&2
    exit 2
    ;;
esac

for f in bin/zorvane.dll bin/kelmir.dll bin/zkctl.exe bin/zkdev.exe lib/zorvane.lib lib/kelmir.lib \
    include/zorvane.h include/kelmir.h lib/cmake/Zorvane/ZorvaneConfigVersion.cmake \
    lib/cmake/Kelmir/KelmirConfigVersion.cmake LICENSE; do
    [[ -e "$prefix/$f" ]] || fail "not installed: $f"
done

# The .def files: the library's name and exactly its export list.
for pair in zorvane:focus kelmir:axis; do
    lib=${pair%%:*} list=$source_dir/${pair#*:}/exports.txt
    expected=$(printf 'LIBRARY %s.dll\nEXPORTS\n' "$lib"; grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$list" | sed 's/^/    /')
    if [[ "$(cat "$prefix/lib/$lib.def" 2>/dev/null)" == "$expected" ]]; then
        ok "lib/$lib.def names $lib.dll and the $(grep -c '^    ' <<<"$expected") exports of ${list#"$source_dir"/}"
    else
        fail "lib/$lib.def differs from LIBRARY $lib.dll plus ${list#"$source_dir"/}"
    fi
done

# --- the simulators: native zkdev on pseudo-terminals, opened from Wine as Z:\... --------
start_simulators "$zkdev"
focus_port=$(winpath "$work/focus")
axis_port=$(winpath "$work/axis")

# run_host NAME EXE DLL_DIR: the example host under Wine, finding the DLLs in DLL_DIR.
run_host() {
    local name=$1 exe=$2 dlls=$3
    if WINEPATH=$(winpath "$dlls") wine "$exe" "$focus_port" "$axis_port" >"$work/$name-host.log" 2>&1; then
        ok "$name: the example host ran under wine against zkdev"
    else
        fail "$name: the example host under wine against zkdev"
        tr -d '\r' <"$work/$name-host.log" | sed 's/^/    /'
    fi
}

# --- the packaged tool, next to its DLLs --------------------------------------------------
got=$(wine_out "$prefix/bin/zkctl.exe" --version)
[[ "$got" == "zkctl $version" ]] && ok "zkctl.exe --version: $got" || fail "zkctl.exe --version: '$got'"
if wine "$prefix/bin/zkctl.exe" focus --port "$focus_port" laser-on 50 >"$work/zkctl.log" 2>&1; then
    ok "zkctl.exe from bin/ drives zkdev"
else
    fail "zkctl.exe focus laser-on 50"
    tr -d '\r' <"$work/zkctl.log" | sed 's/^/    /'
fi

# --- a host project cross-built with find_package -----------------------------------------
if quiet "$work/cmake-consumer.log" cmake -S "$here/consumer" -B "$work/cmake-consumer" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_ROOT_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF && quiet "$work/cmake-consumer-build.log" cmake --build "$work/cmake-consumer"; then
    if grep -q -F -- "-- Zorvane $version from $prefix/" "$work/cmake-consumer.log"; then
        ok "find_package found Zorvane $version in the $mode tree"
    else
        fail "find_package did not take the $mode tree"
        grep -E "Zorvane|Kelmir" "$work/cmake-consumer.log" | sed 's/^/    /'
    fi
    got=$(WINEPATH=$(winpath "$prefix/bin") wine_out "$work/cmake-consumer/consumer_version.exe")
    if [[ "$got" == "Zorvane $version ($version)"$'\n'"Kelmir $version ($version)" ]]; then
        ok "find_package: headers say version $version"
    else
        fail "find_package: consumer_version.exe printed: $got"
    fi
    run_host find_package "$work/cmake-consumer/consumer_host.exe" "$prefix/bin"
else
    fail "the find_package consumer did not cross-build"
fi

# --- the same host cross-built with a toolchain file of the usual kind, which sets
# CMAKE_FIND_ROOT_PATH itself: the packages are given by their folders --------------------
cat >"$work/usual-toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER $triplet-gcc-posix)
set(CMAKE_CXX_COMPILER $triplet-g++-posix)
set(CMAKE_RC_COMPILER $triplet-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$triplet)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
EOF
if quiet "$work/cmake-dir-consumer.log" cmake -S "$here/consumer" -B "$work/cmake-dir-consumer" \
    -DCMAKE_TOOLCHAIN_FILE="$work/usual-toolchain.cmake" -DCMAKE_BUILD_TYPE=Release -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DZorvane_DIR="$prefix/lib/cmake/Zorvane" -DKelmir_DIR="$prefix/lib/cmake/Kelmir" &&
    quiet "$work/cmake-dir-consumer-build.log" cmake --build "$work/cmake-dir-consumer"; then
    run_host Zorvane_DIR "$work/cmake-dir-consumer/consumer_host.exe" "$prefix/bin"
else
    fail "the consumer with -DZorvane_DIR= and a toolchain file that sets CMAKE_FIND_ROOT_PATH did not cross-build"
fi

# --- the host linked by hand against import libraries made from the .def files ------------
mkdir -p "$work/def-consumer"
if quiet "$work/dlltool.log" "$triplet-dlltool" -d "$prefix/lib/zorvane.def" -l "$work/def-consumer/zorvane.a" &&
    quiet "$work/dlltool.log" "$triplet-dlltool" -d "$prefix/lib/kelmir.def" -l "$work/def-consumer/kelmir.a" &&
    quiet "$work/def-build.log" "$triplet-gcc-posix" -I "$prefix/include" -o "$work/def-consumer/host.exe" \
        "$source_dir/examples/c/host.c" "$work/def-consumer/zorvane.a" "$work/def-consumer/kelmir.a"; then
    run_host def "$work/def-consumer/host.exe" "$prefix/bin"
else
    fail "the host did not link against import libraries made from the .def files"
fi

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "consumers of the Windows ${arch} ${mode} tree: all passed"
