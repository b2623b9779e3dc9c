#!/usr/bin/env bash
# check_packages.sh CHECK PACKAGE_DIR VERSION WORK_DIR [ZKDEV ZKCTL LIBDIRS CC CALL_TABLE_CS]
#
# The release packages that scripts/package.sh puts in PACKAGE_DIR (build/packages), used
# as their users use them:
#   lintian  every .deb, the -dbgsym and transitional ones among them, passes lintian with
#            no error and no warning; the -dbgsym packages carry each program's and
#            library's debug information by build id;
#   wheel    each wheel carries the libraries of its platform, the metadata an index asks
#            for and a description with its own install line; the Linux one's tag is the
#            oldest manylinux policy its libraries fit, by the policies' limits in
#            scripts/manylinux-policies.json; installed with pip --no-index into a plain
#            venv, it drives the simulators (ZKDEV) with no environment variable set and
#            loads the library it carries, and mypy --strict finds nothing in it; the sdist
#            installs offline as the README says into a venv that uses the libraries in
#            LIBDIRS, and builds offline into a pure wheel;
#   nuget    the .nupkg's layout and manifest, its symbols package with the PDB of each
#            assembly, their product version; a new console project that takes it from
#            PACKAGE_DIR runs the binding's checks with `dotnet run` against the
#            simulators (ZKDEV, ZKCTL), the native library found by NuGet's runtimes rules;
#            a net45 project gets the native libraries beside its program (the DLLs of its
#            bitness as on Windows) and runs the checks under Mono; without the .NET SDK
#            the consumers are skipped, saying so;
#   upgrade  a 0.1.0 installation, with a program built against it (by CC), upgraded to
#            the split packages by apt-get in a scratch root: the program is removed (and
#            rebuilt, it stays), the old files go, the tools and the Python package use the
#            new libraries;
#   zip      the Windows zips carry the wheel and the assembly of their architecture, and
#            the DLLs' debug information in files their .gnu_debuglink names; the .NET
#            project in the zip packs with dotnet pack where it stands.
# Exit status 77 (skipped, with the reason) when the packages are not there.
set -u
check=$1 packages=$(cd "$2" 2>/dev/null && pwd || echo "$2") version=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

rm -rf "$work"
mkdir -p "$work"
. "$here/consume_common.sh"

# skip REASON: the test is skipped; the reason goes to the test log.
skip() {
    echo "skipped: $*"
    exit 77
}
finish() {
    if ((failures > 0)); then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "$check: all passed"
    exit 0
}
need() {
    [[ -f "$packages/$1" ]] || skip "no $1 in $packages: run scripts/package.sh ${2:-}"
}

case $check in
lintian)
    arch=$(dpkg --print-architecture)
    for p in libzorvane0 libkelmir0 libzorvane-dev libkelmir-dev zorvane-kelmir-tools; do
        need "${p}_${version}_${arch}.deb" deb
    done
    need "python3-zorvane-kelmir_${version}_all.deb" deb
    need "zorvane-kelmir_${version}_all.deb" deb
    # The -dbgsym packages: the debug information of each stripped library and program, by
    # its build id, where gdb looks for it.
    for pair in libzorvane0:usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libzorvane.so.$version \
        libkelmir0:usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libkelmir.so.$version \
        zorvane-kelmir-tools:usr/bin/zkctl zorvane-kelmir-tools:usr/bin/zkdev; do
        p=${pair%%:*} file=${pair#*:}
        need "${p}-dbgsym_${version}_${arch}.deb" deb
        rm -rf "$work/x"
        dpkg -x "$packages/${p}_${version}_${arch}.deb" "$work/x"
        id=$(readelf -n "$work/x/$file" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
        debug=usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
        if [[ -n "$id" ]] && dpkg-deb -c "$packages/${p}-dbgsym_${version}_${arch}.deb" | grep -F "./$debug" >/dev/null; then
            ok "${p}-dbgsym carries the debug information of /$file (/$debug)"
        else
            fail "${p}-dbgsym has no /$debug for /$file (build id '$id')"
        fi
    done
    debs=("$packages"/*_"${version}"_{"$arch",all}.deb)
    # Informational tags are shown; an error or a warning fails.
    if lintian --info --display-info --fail-on error,warning "${debs[@]}" >"$work/lintian.log" 2>&1; then
        ok "lintian: no error, no warning in ${#debs[@]} packages"
        grep -E '^[IP]: ' "$work/lintian.log" | sed 's/^/    /'
    else
        fail "lintian:"
        grep -v 'root privileges' "$work/lintian.log" | sed 's/^/    /'
    fi
    finish
    ;;
upgrade)
    # A 0.1.0 user, played through apt in a scratch root. The single zorvane-kelmir package
    # of 0.1.0 as its packaging made it: its control files (deb-0.1.0/: the Depends its
    # build found, the shlibs file, postinst and postrm running ldconfig), md5sums, and its
    # files where 0.1.0 put them (the libraries, .so links, headers, CMake and pkg-config
    # files in /usr/lib, the tools), the programs and libraries taken from the new packages.
    # Beside it myapp, a program built against 0.1.0, whose Depends dpkg-shlibdeps takes
    # from that shlibs file: zorvane-kelmir (= 0.1.0). Both installed with apt-get; then the
    # new packages as the README says, with apt-get: it removes myapp, since no newer
    # package can be zorvane-kelmir (= 0.1.0); myapp rebuilt against the new -dev packages
    # depends on libzorvane0 instead and installs beside them.
    zkdev=$5 cc=${8:-cc}
    arch=$(dpkg --print-architecture)
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    new_debs=()
    for p in libzorvane0 libkelmir0 libzorvane-dev libkelmir-dev zorvane-kelmir-tools; do
        need "${p}_${version}_${arch}.deb" deb
        new_debs+=("$packages/${p}_${version}_${arch}.deb")
    done
    need "zorvane-kelmir_${version}_all.deb" deb
    need "python3-zorvane-kelmir_${version}_all.deb" deb
    new_debs+=("$packages/zorvane-kelmir_${version}_all.deb")
    ((EUID == 0)) || skip "apt and dpkg install into a scratch root as root only"
    command -v "$cc" >/dev/null || skip "no C compiler '$cc' to build myapp with"

    for deb in "${new_debs[@]}"; do dpkg -x "$deb" "$work/new"; done
    old=$work/old
    mkdir -p "$old/usr/lib/pkgconfig" "$old/usr/lib/cmake" "$old/usr/include" "$old/usr/bin" \
        "$old/usr/share/doc/zorvane-kelmir"
    for lib in zorvane kelmir; do
        cp "$work/new/usr/lib/$multiarch/lib$lib.so.$version" "$old/usr/lib/lib$lib.so.0.1.0"
        ln -s "lib$lib.so.0.1.0" "$old/usr/lib/lib$lib.so.0"
        ln -s "lib$lib.so.0" "$old/usr/lib/lib$lib.so"
        cp "$work/new/usr/lib/$multiarch/pkgconfig/$lib.pc" "$old/usr/lib/pkgconfig/"
        cp "$work/new/usr/include/$lib.h" "$old/usr/include/"
    done
    cp -r "$work/new/usr/lib/$multiarch/cmake/"* "$old/usr/lib/cmake/"
    cp "$work/new/usr/bin/zkctl" "$work/new/usr/bin/zkdev" "$old/usr/bin/"
    cp "$source_dir/README.md" "$source_dir/LICENSE" "$old/usr/share/doc/zorvane-kelmir/"
    cp -r "$here/deb-0.1.0" "$old/DEBIAN"
    (cd "$old" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$old/DEBIAN/md5sums"
    repo=$work/repo
    mkdir -p "$repo"
    quiet "$work/old-build.log" dpkg-deb --root-owner-group --build "$old" "$repo/zorvane-kelmir_0.1.0_$arch.deb" ||
        { fail "0.1.0's package did not build"; finish; }

    # myapp VERSION INCLUDE LIBDIR PACKAGE_DIR: a program on the focus library, built and
    # packaged as a user's package is: its Depends from dpkg-shlibdeps, which takes the
    # library's shlibs or symbols file from the package found in PACKAGE_DIR.
    myapp() {
        local v=$1 include=$2 libdir=$3 lib_package=$4 app=$work/myapp-$1
        mkdir -p "$app/pkg/DEBIAN" "$app/pkg/usr/bin" "$app/src/debian"
        printf '%s\n' '#include <stdio.h>' '#include <zorvane.h>' 'int main(int argc, char **argv) {' \
            '    focus_handle_t *h = argc > 1 ? focus_init(argv[1]) : NULL;' '    if (!h) return 1;' \
            '    int r = focus_laser_off(h);' '    focus_close(h);' '    printf("laser off: %d\n", r);' \
            '    return r != 0;' '}' >"$app/src/myapp.c"
        "$cc" -O2 -I"$include" "$app/src/myapp.c" -L"$libdir" -lzorvane -o "$app/pkg/usr/bin/myapp" || return 1
        printf '%s\n' "Source: myapp" "" "Package: myapp" "Architecture: any" >"$app/src/debian/control"
        local depends
        depends=$(cd "$app/src" && dpkg-shlibdeps -O -S"$lib_package" -l"$libdir" "$app/pkg/usr/bin/myapp" |
            sed -n 's/^shlibs:Depends=//p') || return 1
        printf '%s\n' "Package: myapp" "Version: $v" "Architecture: $arch" "Maintainer: A User <user@example.org>" \
            "Depends: $depends" "Description: a host of the focus controller" " Switches the laser off." \
            >"$app/pkg/DEBIAN/control"
        dpkg-deb --root-owner-group --build "$app/pkg" "$1.deb" >/dev/null && echo "$depends"
    }
    if depends=$(cd "$repo" && myapp 1.0 "$old/usr/include" "$old/usr/lib" "$old" 2>"$work/myapp-1.0.log") &&
        mv "$repo/1.0.deb" "$repo/myapp_1.0_$arch.deb"; then
        [[ "$depends" == *"zorvane-kelmir (= 0.1.0)"* ]] && ok "myapp built against 0.1.0 depends on: $depends" ||
            fail "myapp built against 0.1.0 depends on: $depends"
    else
        fail "myapp did not build against 0.1.0:"
        sed 's/^/    /' "$work/myapp-1.0.log"
        finish
    fi

    # The scratch root: what the packages depend on counts as installed (the system's own
    # records of those packages and of what they depend on, for apt to find it whole),
    # nothing else; with a shell and ldconfig for the maintainer scripts, which dpkg runs
    # chrooted into it.
    root=$work/root
    admin=$root/var/lib/dpkg
    mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$root/etc/apt/apt.conf.d" \
        "$root/etc/apt/preferences.d" "$root/etc/apt/sources.list.d" "$root/var/lib/apt/lists/partial" \
        "$root/var/cache/apt/archives/partial" "$root/var/log/apt" "$root/bin" "$root/sbin"
    record() { dpkg-query "$@" "$p:$arch" 2>/dev/null || dpkg-query "$@" "$p"; }
    local_base=(libc6 libstdc++6 libgcc-s1)
    declare -A taken=()
    while ((${#local_base[@]} > 0)); do
        p=${local_base[0]} local_base=("${local_base[@]:1}")
        [[ -z "${taken[$p]+set}" ]] || continue
        taken[$p]=1
        record -s
        echo
        touch "$admin/info/$p.list" "$admin/info/$p:$arch.list"
        # Each dependency's first alternative, without its version and architecture.
        mapfile -t -O "${#local_base[@]}" local_base < <(record -W -f '${Pre-Depends},${Depends}' |
            tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:.*//; s/ //g' | grep .)
    done >"$admin/status"
    cp "$(readlink -f /bin/sh)" "$root/bin/sh"
    cp /sbin/ldconfig "$root/sbin/"
    for f in $(ldd /bin/sh | grep -o '/[^ ]*'); do
        mkdir -p "$root${f%/*}"
        cp -L "$f" "$root$f"
    done
    printf '/usr/lib/%s\n' "$multiarch" >"$root/etc/ld.so.conf"
    echo "deb [trusted=yes] file:$repo ./" >"$root/etc/apt/sources.list"
    # apt on the scratch root alone: none of the system's configuration, dpkg with --root.
    printf '%s\n' "Dir \"$root/\";" "Dir::State::status \"$admin/status\";" "Dir::Etc::parts \"$root/etc/apt/apt.conf.d\";" \
        "APT::Architectures { \"$arch\"; };" "APT::Sandbox::User \"root\";" "Debug::NoLocking \"true\";" \
        "DPkg::Options { \"--root=$root\"; \"--log=/dev/null\"; };" "APT::Install-Recommends \"false\";" \
        >"$work/apt.conf"
    zapt() { APT_CONFIG=$work/apt.conf DEBIAN_FRONTEND=noninteractive apt-get -y "$@"; }
    zquery() { dpkg-query --admindir="$admin" "$@" 2>/dev/null; }
    # Where the scratch root's loader cache finds libzorvane.so.0.
    cache_entries() { ldconfig -r "$root" -p | sed -n 's/^\s*libzorvane\.so\.0 (.*) => //p'; }

    (cd "$repo" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
    if quiet "$work/apt-update.log" zapt update && quiet "$work/install-old.log" zapt install zorvane-kelmir myapp; then
        got=$(zquery -W -f '${Package} ${Version} ${db:Status-Abbrev}\n' zorvane-kelmir myapp | tr '\n' ';')
        [[ "$got" == "myapp 1.0 ii ;zorvane-kelmir 0.1.0 ii ;" ]] && ok "apt-get install zorvane-kelmir myapp: 0.1.0 and myapp installed" ||
            fail "after apt-get install zorvane-kelmir myapp: $got"
        # 0.1.0's postinst ran ldconfig in the root.
        got=$(cache_entries)
        [[ "$got" == /usr/lib/libzorvane.so.0 ]] && ok "0.1.0's postinst made the loader cache: /usr/lib/libzorvane.so.0" ||
            fail "0.1.0 installed: the loader cache has: '$got'"
        [[ -f "$admin/info/zorvane-kelmir.shlibs" && -f "$admin/info/zorvane-kelmir.md5sums" ]] ||
            fail "dpkg holds no shlibs or md5sums of 0.1.0"
    else
        fail "apt-get install of 0.1.0 and myapp"
        finish
    fi
    start_simulators "$zkdev"
    got=$(env -i PATH=/usr/bin:/bin LD_LIBRARY_PATH="$root/usr/lib" "$root/usr/bin/myapp" "$work/focus" 2>&1)
    [[ "$got" == "laser off: 0" ]] && ok "myapp runs on 0.1.0" || fail "myapp on 0.1.0: $got"

    # A runtime package alone breaks the old one: dpkg will not put a second libzorvane.so.0
    # beside 0.1.0's.
    if dpkg --root="$root" --log=/dev/null -i "$packages/libzorvane0_${version}_${arch}.deb" >"$work/alone.log" 2>&1; then
        fail "libzorvane0 installed beside 0.1.0's libraries"
    elif grep -q "libzorvane0 breaks zorvane-kelmir" "$work/alone.log"; then
        ok "libzorvane0 alone is refused beside 0.1.0: it breaks zorvane-kelmir (<< 0.2.0)"
    else
        fail "libzorvane0 alone beside 0.1.0 failed otherwise:"
        sed 's/^/    /' "$work/alone.log"
    fi

    # Who would rather keep myapp: --no-remove stops before anything changes.
    if zapt --no-remove install "${new_debs[@]}" >"$work/no-remove.log" 2>&1; then
        fail "apt-get --no-remove installed the new packages over 0.1.0 and myapp"
    else
        got=$(zquery -W -f '${Package} ${Version} ${db:Status-Abbrev}\n' zorvane-kelmir myapp | tr '\n' ';')
        [[ "$got" == "myapp 1.0 ii ;zorvane-kelmir 0.1.0 ii ;" ]] &&
            ok "apt-get --no-remove install refuses, keeping 0.1.0 and myapp" ||
            fail "after apt-get --no-remove install: $got"
    fi

    # As the README says: the new packages, the transitional one among them, in one
    # apt-get install. myapp's zorvane-kelmir (= 0.1.0) cannot hold beside the transitional
    # zorvane-kelmir of this version, so apt removes myapp, and says so before it does.
    if zapt install "${new_debs[@]}" >"$work/install-new.log" 2>&1; then
        ok "apt-get install ${new_debs[*]##*/} over 0.1.0"
    else
        fail "apt-get install the new packages over 0.1.0:"
        sed 's/^/    /' "$work/install-new.log"
        finish
    fi
    removed=$(sed -n '/^The following packages will be REMOVED:/,/^[^ ]/p' "$work/install-new.log" | sed -n 's/^ \+//p')
    [[ "$removed" == myapp ]] && ok "apt listed myapp, built against 0.1.0, to be REMOVED" ||
        fail "apt listed to be removed: '$removed'"
    got=$(zquery -W -f '${db:Status-Abbrev}' myapp)
    [[ "$got" != ii* ]] && ok "myapp is no longer installed" || fail "myapp is still installed: '$got'"
    state=$(zquery -W -f '${Version} ${db:Status-Abbrev} ${Section}' zorvane-kelmir)
    [[ "$state" == "$version ii  oldlibs" ]] && ok "zorvane-kelmir is now the $version transitional package (oldlibs)" ||
        fail "zorvane-kelmir after the upgrade: '$state'"
    before=$failures
    for f in usr/lib/libzorvane.so.0.1.0 usr/lib/libkelmir.so.0.1.0 usr/lib/libzorvane.so usr/lib/libzorvane.so.0 \
        usr/lib/pkgconfig/zorvane.pc usr/lib/cmake/Zorvane; do
        [[ ! -e "$root/$f" && ! -L "$root/$f" ]] || fail "0.1.0's /$f is still there"
    done
    for pair in usr/bin/zkctl:zorvane-kelmir-tools usr/bin/zkdev:zorvane-kelmir-tools \
        "usr/lib/$multiarch/libzorvane.so.0:libzorvane0" "usr/include/zorvane.h:libzorvane-dev"; do
        owner=$(zquery -S "/${pair%%:*}" | sed 's/:.*//')
        [[ -e "$root/${pair%%:*}" && "$owner" == "${pair#*:}" ]] ||
            fail "/${pair%%:*}: owned by '$owner', expected ${pair#*:}"
    done
    ((failures > before)) || ok "0.1.0's files are gone; zkctl and zkdev are zorvane-kelmir-tools', the library libzorvane0's"
    # ldconfig as libc-bin's trigger runs it (the root has no libc-bin).
    ldconfig -r "$root"
    got=$(cache_entries)
    [[ "$got" == "/usr/lib/$multiarch/libzorvane.so.0" ]] && ok "the loader cache has one libzorvane.so.0: $got" ||
        fail "after the upgrade the loader cache has: $got"

    # The tools on the scratch root's loader path (the multiarch folder, then /usr/lib):
    # they run on the new libraries.
    path=$root/usr/lib/$multiarch:$root/usr/lib
    got=$(env -i PATH=/usr/bin:/bin LD_LIBRARY_PATH="$path" LD_DEBUG=libs "$root/usr/bin/zkctl" focus \
        --port "$work/focus" laser-off 2>&1 | sed -n 's/.*calling init: \(.*libzorvane.*\)/\1/p' | head -n 1)
    [[ "$got" == "$root/usr/lib/$multiarch/libzorvane.so.0" ]] && ok "zkctl runs on ${got#"$root"}" ||
        fail "zkctl loaded '$got'"

    # What the README tells the owner of myapp: rebuild it against the new -dev packages.
    # It then depends on libzorvane0 by the library's symbols file, installs with apt-get
    # and runs on the new library.
    rm -rf "$work/libzorvane0"
    dpkg-deb -R "$packages/libzorvane0_${version}_${arch}.deb" "$work/libzorvane0"
    if depends=$(cd "$work" && myapp 1.1 "$root/usr/include" "$root/usr/lib/$multiarch" "$work/libzorvane0" \
        2>"$work/myapp-1.1.log"); then
        [[ "$depends" == *"libzorvane0 (>= 0.1.0)"* && "$depends" != *zorvane-kelmir* ]] &&
            ok "myapp rebuilt against libzorvane-dev depends on: $depends" ||
            fail "myapp rebuilt against libzorvane-dev depends on: $depends"
        if quiet "$work/install-myapp.log" zapt install "$work/1.1.deb" &&
            [[ "$(zquery -W -f '${Version} ${db:Status-Abbrev}' myapp)" == "1.1 ii " ]]; then
            got=$(env -i PATH=/usr/bin:/bin LD_LIBRARY_PATH="$path" "$root/usr/bin/myapp" "$work/focus" 2>&1)
            [[ "$got" == "laser off: 0" ]] && ok "the rebuilt myapp installs with apt-get and runs on the new library" ||
                fail "the rebuilt myapp: $got"
        else
            fail "apt-get install of the rebuilt myapp"
        fi
    else
        fail "myapp did not build against libzorvane-dev:"
        sed 's/^/    /' "$work/myapp-1.1.log"
    fi

    # Removing the transitional package keeps everything else, the rebuilt myapp included.
    if quiet "$work/remove.log" zapt remove zorvane-kelmir && [[ -e "$root/usr/bin/zkctl" ]] &&
        [[ -e "$root/usr/lib/$multiarch/libzorvane.so.0" && -e "$root/usr/bin/myapp" ]]; then
        ok "apt-get remove zorvane-kelmir keeps the tools, the libraries and the rebuilt myapp"
    else
        fail "apt-get remove zorvane-kelmir"
    fi

    # The Python package, unpacked last, outside apt: its postinst compiles with the root's
    # Python, which the scratch root does not have, and apt would take its Depends on
    # python3 as broken. It too runs on the new library.
    if quiet "$work/unpack-python.log" dpkg --root="$root" --log=/dev/null --unpack \
        "$packages/python3-zorvane-kelmir_${version}_all.deb"; then
        got=$(env -i PATH=/usr/bin:/bin PYTHONPATH="$root/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$path" \
            /usr/bin/python3 -c '
import sys, zorvane_kelmir as zk
with zk.Focus(sys.argv[1]) as focus:
    focus.laser_off()
print(sorted({l.split()[-1] for l in open("/proc/self/maps") if "libzorvane" in l})[0], zk.__version__)' \
            "$work/focus" 2>&1)
        [[ "$got" == "$root/usr/lib/$multiarch/libzorvane.so.$version $version" ]] &&
            ok "python3-zorvane-kelmir runs on the new libzorvane.so.$version" || fail "python3-zorvane-kelmir: $got"
    else
        fail "dpkg --unpack python3-zorvane-kelmir"
    fi
    finish
    ;;
wheel)
    zkdev=$5 libdirs=$7
    shopt -s nullglob
    linux_wheels=("$packages/zorvane_kelmir-$version-py3-none-"manylinux_*_x86_64.whl)
    shopt -u nullglob
    ((${#linux_wheels[@]} > 0)) || skip "no zorvane_kelmir-$version-py3-none-manylinux_*_x86_64.whl in $packages: run scripts/package.sh wheel"
    ((${#linux_wheels[@]} == 1)) || fail "${#linux_wheels[@]} manylinux wheels in $packages: ${linux_wheels[*]##*/}"
    linux_tag=${linux_wheels[0]##*-py3-none-}
    linux_tag=${linux_tag%.whl}
    for tag in win_amd64 win32; do need "zorvane_kelmir-$version-py3-none-$tag.whl" wheel; done
    need "zorvane_kelmir-$version.tar.gz" wheel
    # What each wheel carries: its platform's two libraries, of the right machine, and the
    # metadata an index asks for.
    for pair in "$linux_tag":libzorvane.so:libkelmir.so:ELF64 win_amd64:zorvane.dll:kelmir.dll:pei-x86-64 \
        win32:zorvane.dll:kelmir.dll:pei-i386; do
        IFS=: read -r tag a b format <<<"$pair"
        whl=$packages/zorvane_kelmir-$version-py3-none-$tag.whl
        mkdir -p "$work/$tag"
        (cd "$work/$tag" && unzip -q "$whl")
        info=$work/$tag/zorvane_kelmir-$version.dist-info
        grep -q -x "Tag: py3-none-$tag" "$info/WHEEL" || fail "$tag wheel: WHEEL says $(grep Tag: "$info/WHEEL")"
        grep -q -x "Version: $version" "$info/METADATA" || fail "$tag wheel: METADATA version is not $version"
        for field in "License-File: LICENSE" "Author-email: .*@.*" "Project-URL: Homepage, https://.*" \
            "Project-URL: Source, https://.*" "License: MIT"; do
            grep -q -x -E "$field" "$info/METADATA" || fail "$tag wheel: METADATA has no line '$field'"
        done
        cmp -s "$info/LICENSE" "$source_dir/LICENSE" || fail "$tag wheel: dist-info/LICENSE is not the project's LICENSE"
        # The long description, for the wheel's readers: this wheel's own install line, no
        # other wheel's, and nothing of the source tree.
        body=$(sed '1,/^$/d' "$info/METADATA")
        grep -q -F "install --no-index zorvane_kelmir-$version-py3-none-$tag.whl" <<<"$body" ||
            fail "$tag wheel: its description has no install line for zorvane_kelmir-$version-py3-none-$tag.whl"
        others=$(grep -o -E 'py3-none-[a-z0-9_]+\.whl|build/(debug|release)|ctest|scripts/[a-z-]+\.sh' <<<"$body" |
            grep -v -x -F "py3-none-$tag.whl" | sort -u | tr '\n' ' ')
        [[ -z "$others" ]] || fail "$tag wheel: its description names $others"
        grep -q -x 'Description-Content-Type: text/markdown' "$info/METADATA" ||
            fail "$tag wheel: the description is not marked as Markdown"
        for lib in "$a" "$b"; do
            f=$work/$tag/zorvane_kelmir/$lib
            if [[ ! -f "$f" ]]; then
                fail "$tag wheel carries no zorvane_kelmir/$lib"
            elif [[ $format == ELF64 ]]; then
                readelf -h "$f" | grep -q 'Class:.*ELF64' && readelf -h "$f" | grep -q 'X86-64' &&
                    ok "$tag wheel: $lib, x86-64 ELF" || fail "$tag wheel: $lib is not an x86-64 ELF"
            else
                got=$(objdump -f "$f" 2>/dev/null | sed -n 's/.*file format //p')
                [[ -z "$got" ]] && got=$(x86_64-w64-mingw32-objdump -f "$f" 2>/dev/null | sed -n 's/.*file format //p')
                [[ "$got" == "$format" ]] && ok "$tag wheel: $lib, $format" || fail "$tag wheel: $lib is '$got', expected $format"
            fi
        done
    done
    # The manylinux tag, held against the policies' limits in scripts/manylinux-policies.json
    # here rather than by the script that chose it: every symbol version the bundled
    # libraries ask (GLIBC, GLIBCXX, CXXABI, GCC, as readelf lists them) is at most the
    # tag's newest of its family or one of its named ones; the policy before it refuses one;
    # and every library they need is a system library.
    bundled=("$work/$linux_tag/zorvane_kelmir/libzorvane.so" "$work/$linux_tag/zorvane_kelmir/libkelmir.so")
    # limits TAG: "FAMILY NEWEST NAMED..." lines of the policy.
    limits() {
        /usr/bin/python3 -c 'import json, sys
for p in json.load(open(sys.argv[1]))["policies"]:
    if p["tag"] == sys.argv[2]:
        for family, newest in p["newest"].items():
            print(family, newest, *p["named"].get(family, []))' "$source_dir/scripts/manylinux-policies.json" "$1"
    }
    # beyond TAG: the asked versions the policy does not allow, one a line.
    beyond() {
        local family newest named asked
        while read -r family newest named; do
            for asked in $(readelf -V --wide "${bundled[@]}" | sed -n "s/.*Name: ${family}_\([0-9A-Z_.]*\) .*/\1/p" | sort -u); do
                if [[ $asked == [0-9]* ]]; then
                    [[ $(printf '%s\n' "$asked" "$newest" | sort -V | tail -n 1) == "$newest" ]] || echo "${family}_$asked"
                else
                    [[ " $named " == *" $asked "* ]] || echo "${family}_$asked"
                fi
            done
        done < <(limits "$1")
    }
    asked=$(readelf -V --wide "${bundled[@]}" | sed -n 's/.*Name: \([A-Z]*_[0-9A-Z_.]*\) .*/\1/p' | sort -u | tr '\n' ' ')
    if [[ -z "$(limits "$linux_tag")" ]]; then
        fail "no policy $linux_tag in scripts/manylinux-policies.json"
    elif got=$(beyond "$linux_tag") && [[ -n "$got" ]]; then
        fail "the bundled libraries ask beyond $linux_tag: $(echo $got)"
    else
        ok "the bundled libraries ask only what $linux_tag allows: $asked"
    fi
    previous=$(/usr/bin/python3 -c 'import json, sys
tags = [p["tag"] for p in json.load(open(sys.argv[1]))["policies"]]
print(tags[tags.index(sys.argv[2]) - 1] if sys.argv[2] in tags and tags.index(sys.argv[2]) > 0 else "")' \
        "$source_dir/scripts/manylinux-policies.json" "$linux_tag")
    if [[ -n "$previous" ]]; then
        got=$(beyond "$previous")
        [[ -n "$got" ]] && ok "$previous would not do: $(echo $got)" ||
            fail "the wheel is tagged $linux_tag, but its libraries fit $previous"
    fi
    system=$(/usr/bin/python3 -c 'import json, sys; print(" ".join(json.load(open(sys.argv[1]))["system_libraries"]))' \
        "$source_dir/scripts/manylinux-policies.json")
    for n in $(readelf -d --wide "${bundled[@]}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u); do
        [[ " $system " == *" $n "* ]] || fail "the bundled libraries need $n, which no policy lets a wheel take from the system"
    done
    oldest=$(/usr/bin/python3 "$source_dir/scripts/manylinux.py" "${bundled[@]}" 2>&1)
    [[ "$oldest" == "$linux_tag" ]] && ok "$linux_tag is the oldest policy they fit" ||
        fail "the wheel is tagged $linux_tag, but the oldest policy the libraries fit is $oldest"

    # The Linux wheel in a plain venv: no system site packages, no index, no ZK_LIB_DIR.
    whl=${linux_wheels[0]}
    if ! quiet "$work/venv.log" /usr/bin/python3 -m venv "$work/venv"; then
        fail "python3 -m venv"
        finish
    fi
    if quiet "$work/pip.log" env -i PATH=/usr/bin:/bin HOME="$work" "$work/venv/bin/python" -m pip install \
        --no-index --disable-pip-version-check --quiet "$whl"; then
        ok "pip install --no-index ${whl##*/} in a fresh venv"
    else
        fail "pip install --no-index ${whl##*/} in a fresh venv"
        finish
    fi
    # The installed package as a user's mypy reads it, checked strictly itself (mypy keeps
    # quiet about what it finds in site-packages, so it runs on the installed folder); the
    # Windows wheel's files as mypy reads them for Windows.
    site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
    if command -v mypy >/dev/null; then
        for pair in "$site:linux" "$work/win_amd64:win32"; do
            if (cd "${pair%:*}" && mypy --strict --no-incremental --cache-dir=/dev/null --platform "${pair##*:}" \
                -p zorvane_kelmir) >"$work/mypy-${pair##*:}.log" 2>&1; then
                ok "mypy --strict --platform ${pair##*:}: the installed package is clean"
            else
                fail "mypy --strict --platform ${pair##*:} on the installed package:"
                sed 's/^/    /' "$work/mypy-${pair##*:}.log"
            fi
        done
    else
        echo "note: no mypy: the package's types are not checked (scripts/install-deps.sh installs it)"
    fi
    start_simulators "$zkdev"
    # The example host, away from the source tree so that only the installed package serves.
    cp "$source_dir/examples/python/host.py" "$work/host.py"
    clean_env=(env -i PATH=/usr/bin:/bin HOME="$work")
    if "${clean_env[@]}" "$work/venv/bin/python" "$work/host.py" "$work/focus" "$work/axis" >"$work/host.log" 2>&1; then
        ok "examples/python/host.py drove the simulators from the venv"
    else
        fail "examples/python/host.py in the venv:"
        sed 's/^/    /' "$work/host.log"
    fi
    got=$("${clean_env[@]}" "$work/venv/bin/python" -c '
import zorvane_kelmir as zk
from zorvane_kelmir import _library
with zk.Focus("'"$work/focus"'") as focus:
    focus.laser_on(50)
    focus.laser_off()
print(_library.load("zorvane")._name)
print(_library.load("kelmir")._name)
print(zk.__version__)' 2>&1)
    expected="$site/zorvane_kelmir/libzorvane.so"$'\n'"$site/zorvane_kelmir/libkelmir.so"$'\n'"$version"
    [[ "$got" == "$expected" ]] && ok "the venv's package loads the libraries it carries, version $version" ||
        fail "the venv's package printed: $got (expected: $expected)"

    # The sdist as the README says: installed offline into a fresh venv that sees Debian's
    # setuptools and wheel (python3-setuptools, python3-wheel), it drives the simulators
    # with the system's libraries (LIBDIRS on the loader's path), asked for by their
    # run-time names; unpacked, python3-build makes a pure wheel of it, offline.
    sdist=$packages/zorvane_kelmir-$version.tar.gz
    listing=$(tar -tzf "$sdist")
    for f in PKG-INFO LICENSE DESCRIPTION.md pyproject.toml setup.py zorvane_kelmir/_tables.py zorvane_kelmir/_library.py; do
        grep -q -x -F "zorvane_kelmir-$version/$f" <<<"$listing" || fail "${sdist##*/} has no $f"
    done
    ! grep -q -E '\.(so|dll)$' <<<"$listing" || fail "${sdist##*/} carries native libraries"
    tar -xzOf "$sdist" "zorvane_kelmir-$version/PKG-INFO" |
        grep -q -F "pip install --no-index --no-build-isolation zorvane_kelmir-$version.tar.gz" ||
        fail "${sdist##*/}: its description has no install line for itself"
    if quiet "$work/venv2.log" "${clean_env[@]}" python3 -m venv --system-site-packages "$work/venv2" &&
        quiet "$work/pip2.log" "${clean_env[@]}" "$work/venv2/bin/pip" install --no-index --no-build-isolation \
            --disable-pip-version-check "$sdist"; then
        ok "python3 -m venv --system-site-packages + pip install --no-index --no-build-isolation ${sdist##*/}"
        got=$("${clean_env[@]}" LD_LIBRARY_PATH="$libdirs" "$work/venv2/bin/python" -c '
import zorvane_kelmir as zk
from zorvane_kelmir import _library
with zk.Focus("'"$work/focus"'") as focus:
    focus.laser_on(50)
    focus.laser_off()
print(_library.load("zorvane")._name, _library.load("kelmir")._name, zk.__version__)' 2>&1)
        [[ "$got" == "libzorvane.so.0 libkelmir.so.0 $version" ]] &&
            ok "the sdist's package drives zkdev with the system's libzorvane.so.0 and libkelmir.so.0" ||
            fail "the sdist's package printed: $got"
    else
        fail "${sdist##*/} did not install offline into a fresh venv"
    fi
    mkdir -p "$work/sdist"
    tar -xzf "$sdist" -C "$work/sdist"
    pure=$work/sdist/dist/zorvane_kelmir-$version-py3-none-any.whl
    if quiet "$work/sdist-build.log" "${clean_env[@]}" bash -c \
        "cd '$work/sdist/zorvane_kelmir-$version' && python3 -m build --wheel --no-isolation --outdir '$work/sdist/dist'" &&
        [[ -f "$pure" ]]; then
        unzip -p "$pure" "zorvane_kelmir-$version.dist-info/METADATA" | grep -q -F "install --no-index ${pure##*/}" &&
            ok "${sdist##*/} builds offline into ${pure##*/}, which describes itself" ||
            fail "${pure##*/}: its description has no install line for itself"
    else
        fail "${sdist##*/} did not build into a wheel"
    fi
    finish
    ;;
nuget)
    zkdev=$5 zkctl=$6 call_table=${9:-}
    nupkg=ZorvaneKelmir.$version.nupkg
    command -v dotnet >/dev/null || [[ -f "$packages/$nupkg" ]] ||
        skip "no $nupkg in $packages: scripts/package.sh nuget needs the .NET SDK (dotnet), which is not on PATH"
    need "$nupkg" nuget
    listing=$(unzip -Z1 "$packages/$nupkg" | sort)
    expected=$(sort <<EOF
LICENSE
README.md
ZorvaneKelmir.nuspec
[Content_Types].xml
_rels/.rels
build/net45/ZorvaneKelmir.targets
buildTransitive/net45/ZorvaneKelmir.targets
lib/net45/ZorvaneKelmir.dll
lib/net45/ZorvaneKelmir.xml
lib/netstandard2.0/ZorvaneKelmir.dll
lib/netstandard2.0/ZorvaneKelmir.xml
runtimes/linux-x64/native/libkelmir.so
runtimes/linux-x64/native/libzorvane.so
runtimes/win-x64/native/kelmir.dll
runtimes/win-x64/native/zorvane.dll
runtimes/win-x86/native/kelmir.dll
runtimes/win-x86/native/zorvane.dll
EOF
    )
    got=$(grep -v '^package/services/metadata/core-properties/[0-9a-z]*\.psmdcp$' <<<"$listing")
    if [[ "$got" == "$expected" ]]; then
        ok "$nupkg holds lib/{netstandard2.0,net45}, runtimes/{linux-x64,win-x64,win-x86}/native, build{,Transitive}/net45"
    else
        fail "$nupkg listing differs:"
        diff <(echo "$expected") <(echo "$got") | sed -n 's/^[<>]/    &/p'
    fi
    mkdir -p "$work/pkg"
    (cd "$work/pkg" && unzip -q "$packages/$nupkg")
    nuspec=$work/pkg/ZorvaneKelmir.nuspec
    for pattern in "<version>$version</version>" '<repository type="git" url="https://[^"]*"' '<releaseNotes>.' \
        '<license type="expression">MIT</license>' '<group targetFramework=".NETFramework4.5" />' \
        '<group targetFramework=".NETStandard2.0" />'; do
        grep -q -E "$pattern" "$nuspec" || fail "the nuspec has no $pattern"
    done
    # The assemblies' product version (their InformationalVersion) is the project version;
    # the symbols package holds the PDB of each, with the id its assembly names.
    snupkg=ZorvaneKelmir.$version.snupkg
    need "$snupkg" nuget
    mkdir -p "$work/symbols"
    (cd "$work/symbols" && unzip -q "$packages/$snupkg")
    grep -q '<packageType name="SymbolsPackage" />' "$work/symbols/ZorvaneKelmir.nuspec" ||
        fail "$snupkg: its nuspec is not a symbols package's"
    for framework in netstandard2.0 net45; do
        got=$(/usr/bin/python3 "$here/assembly_info.py" "$work/pkg/lib/$framework/ZorvaneKelmir.dll" \
            "$work/symbols/lib/$framework/ZorvaneKelmir.pdb" 2>&1 | tr '\n' ' ')
        [[ "$got" == "product $version pdb matches " ]] &&
            ok "lib/$framework/ZorvaneKelmir.dll: product version $version, its PDB in $snupkg" ||
            fail "lib/$framework/ZorvaneKelmir.dll: $got"
    done
    for pair in win-x64:pei-x86-64 win-x86:pei-i386; do
        for lib in zorvane kelmir; do
            got=$(x86_64-w64-mingw32-objdump -f "$work/pkg/runtimes/${pair%%:*}/native/$lib.dll" 2>/dev/null | sed -n 's/.*file format //p')
            [[ "$got" == "${pair#*:}" ]] || fail "runtimes/${pair%%:*}/native/$lib.dll is '$got', expected ${pair#*:}"
        done
    done
    command -v dotnet >/dev/null || { ((failures > 0)) || skip "the consumers need the .NET SDK (dotnet), which is not on PATH"; finish; }

    # What a .NET user does: new projects that take the package from PACKAGE_DIR as a
    # package source (beside the configured ones, for the .NET Framework reference
    # assemblies), restored into a packages folder of their own so that no older copy of
    # this version serves, and run with no library path set.
    export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
    export NUGET_PACKAGES=$work/nuget-packages
    unset LD_LIBRARY_PATH
    printf '%s\n' '<?xml version="1.0" encoding="utf-8"?>' '<configuration><packageSources>' \
        "<add key=\"zorvane-kelmir\" value=\"$packages\" />" '</packageSources></configuration>' >"$work/NuGet.Config"
    start_simulators "$zkdev"
    # The binding's own checks, with the build's table of every export's signature and the
    # call catalogue's frames that they hold the package's assembly against.
    exports=("$source_dir/focus/exports.txt" "$source_dir/axis/exports.txt")
    [[ -f $call_table ]] || fail "the build's call table (CallTable.g.cs) is not at '$call_table'"

    # Current .NET: a console project; the native library comes from runtimes/linux-x64/native
    # by NuGet's rules and the host's deps.json, with no framework fallback (NU1701).
    console=$work/console
    if quiet "$work/new.log" dotnet new console -o "$console" --no-restore &&
        cp "$source_dir/bindings/dotnet/tests/BindingTest.cs" "$console/Program.cs" &&
        cp "$call_table" "$console/" &&
        quiet "$work/add.log" dotnet add "$console" package ZorvaneKelmir --version "$version" &&
        quiet "$work/console-build.log" dotnet build "$console" -p:Nullable=disable; then
        ! grep -q NU1701 "$work/console-build.log" || fail "the console build took the package through the framework fallback (NU1701)"
        deps=$(find "$console/bin" -name console.deps.json | head -n 1)
        grep -q '"runtimes/linux-x64/native/libzorvane.so"' "$deps" &&
            ok "dotnet add package + build: deps.json has runtimes/linux-x64/native/libzorvane.so" ||
            fail "the console's deps.json names no runtimes/linux-x64/native/libzorvane.so"
        if (cd "$console" && dotnet run --no-build -- "$zkdev" "$zkctl" "$version" "${exports[@]}") >"$work/console-run.log" 2>&1; then
            ok "dotnet run: the binding's checks pass on the package's netstandard2.0 assembly: $(tail -n 1 "$work/console-run.log")"
        else
            fail "dotnet run of the binding's checks:"
            tail -n 40 "$work/console-run.log" | sed 's/^/    /'
        fi
    else
        fail "a console project taking the package did not build"
    fi

    # .NET Framework 4.5: the package's targets put the native libraries beside the program;
    # on Linux the linux-x64 ones, which Mono loads from there.
    fx=$work/fx
    mkdir -p "$fx"
    cp "$source_dir/bindings/dotnet/tests/BindingTest.cs" "$call_table" "$fx/"
    printf '%s\n' '<Project Sdk="Microsoft.NET.Sdk">' '  <PropertyGroup>' '    <OutputType>Exe</OutputType>' \
        '    <TargetFramework>net45</TargetFramework>' \
        '    <AutomaticallyUseReferenceAssemblyPackages>false</AutomaticallyUseReferenceAssemblyPackages>' \
        '  </PropertyGroup>' '  <ItemGroup>' \
        '    <PackageReference Include="Microsoft.NETFramework.ReferenceAssemblies.net45" Version="1.0.2" PrivateAssets="all" />' \
        "    <PackageReference Include=\"ZorvaneKelmir\" Version=\"$version\" />" '  </ItemGroup>' '</Project>' \
        >"$fx/fx.csproj"
    if quiet "$work/fx-build.log" dotnet build "$fx" -o "$fx/out"; then
        [[ -f "$fx/out/libzorvane.so" && -f "$fx/out/libkelmir.so" && ! -e "$fx/out/zorvane.dll" ]] &&
            ok "a net45 project gets libzorvane.so and libkelmir.so beside its program" ||
            fail "the net45 project's output: $(ls "$fx/out" | tr '\n' ' ')"
        if command -v mono >/dev/null; then
            if mono "$fx/out/fx.exe" "$zkdev" "$zkctl" "$version" "${exports[@]}" >"$work/mono.log" 2>&1; then
                ok "Mono: the binding's checks pass on the package's net45 assembly: $(tail -n 1 "$work/mono.log")"
            else
                fail "the binding's checks under Mono with the package's net45 assembly:"
                tail -n 40 "$work/mono.log" | sed 's/^/    /'
            fi
        else
            echo "note: no mono: the net45 program is built, not run (scripts/install-deps.sh installs it)"
        fi
        # As on Windows: the DLLs of the program's bitness.
        for pair in "x86:false:pei-i386" "x64:false:pei-x86-64" "AnyCPU:true:pei-i386" "AnyCPU:false:pei-x86-64"; do
            IFS=: read -r platform prefer32 format <<<"$pair"
            dir=$fx/win-$platform-$prefer32
            if quiet "$work/fx-win.log" dotnet build "$fx" -o "$dir" -p:OS=Windows_NT -p:PlatformTarget="$platform" \
                -p:Prefer32Bit="$prefer32"; then
                got=$(x86_64-w64-mingw32-objdump -f "$dir/zorvane.dll" 2>/dev/null | sed -n 's/.*file format //p')
                [[ "$got" == "$format" && -f "$dir/kelmir.dll" && ! -e "$dir/libzorvane.so" ]] &&
                    ok "net45 on Windows, PlatformTarget $platform, Prefer32Bit $prefer32: zorvane.dll is $format" ||
                    fail "net45 on Windows, PlatformTarget $platform, Prefer32Bit $prefer32: zorvane.dll is '$got', expected $format"
            else
                fail "the net45 project did not build as on Windows ($platform)"
            fi
        done
    else
        fail "a net45 project taking the package did not build"
    fi
    finish
    ;;
zip)
    # What scripts/package.sh adds to cpack's zip (whose own listing consume_windows.sh
    # checks): the wheel and the .NET assembly of the zip's architecture, and the examples.
    for pair in x64:win_amd64 x86:win32; do
        name=zorvane-kelmir-$version-windows-${pair%%:*}
        need "$name.zip" "${pair%%:*}"
        listing=$(unzip -Z1 "$packages/$name.zip")
        for f in bindings/python/zorvane_kelmir-$version-py3-none-${pair#*:}.whl bindings/dotnet/ZorvaneKelmir.dll \
            bindings/dotnet/source/Native.cs bindings/dotnet/source/ZorvaneKelmir.csproj \
            bindings/dotnet/source/targets/ZorvaneKelmir.targets bindings/dotnet/README.md README.md CHANGELOG.md \
            bin/zorvane.dll lib/zorvane.def lib/cmake/Zorvane/ZorvaneConfig.cmake doc/panel.png doc/hosts.md \
            examples/c/host.c examples/cpp/host.cpp examples/csharp/Host.cs examples/python/host.py; do
            grep -q -x -F "$name/$f" <<<"$listing" || fail "$name.zip has no $f"
        done
        n=$(grep -c '\.whl$' <<<"$listing")
        ((n == 1)) || fail "$name.zip holds $n wheels, expected 1"
        # The DLLs stripped, each with a .gnu_debuglink naming its debug file beside it and
        # that file's CRC, and the debug file with the libraries' own debug information.
        mkdir -p "$work/$name"
        (cd "$work/$name" && unzip -q -o "$packages/$name.zip" "$name/bin/*")
        for lib in zorvane kelmir; do
            dll=$work/$name/$name/bin/$lib.dll debug=$work/$name/$name/bin/$lib.dll.debug
            [[ -f "$debug" ]] || { fail "$name.zip has no bin/$lib.dll.debug"; continue; }
            sections=$(x86_64-w64-mingw32-objdump -h "$dll" 2>&1)
            ! grep -q ' \.debug_' <<<"$sections" || fail "$name.zip: bin/$lib.dll carries debug sections"
            link=$(x86_64-w64-mingw32-objdump -s -j .gnu_debuglink "$dll" 2>/dev/null | /usr/bin/python3 -c '
import sys, zlib
# The section as objdump dumps it: " ADDRESS " then 16 bytes as hex in 35 columns, then
# the text; the section is the name, NULs to a multiple of 4, and the CRC-32.
hexes = []
for line in sys.stdin:
    if line.startswith(" ") and len(line.split()) > 1:
        start = len(line.split()[0]) + 2
        hexes.append(line[start:start + 35].replace(" ", ""))
data = bytes.fromhex("".join(hexes))
name = data.split(b"\0", 1)[0].decode()
crc = int.from_bytes(data[-4:], "little") if len(data) >= 4 else None
print(name, "crc-ok" if crc == zlib.crc32(open(sys.argv[1], "rb").read()) else "crc-differs")' "$debug")
            [[ "$link" == "$lib.dll.debug crc-ok" ]] || fail "$name.zip: bin/$lib.dll's .gnu_debuglink: '$link'"
            init=focus_init
            [[ $lib == kelmir ]] && init=axis_init
            x86_64-w64-mingw32-objdump --dwarf=info "$debug" 2>/dev/null | grep -q "DW_AT_name.*: $init\$" ||
                fail "$name.zip: bin/$lib.dll.debug has no debug information of $init"
        done
        ((failures > 0)) || ok "$name.zip holds the ${pair#*:} wheel, the .NET assembly, examples, docs, and the DLLs' debug files"

        # The .NET assembly's product version; its project packs as it stands in the zip.
        (cd "$work/$name" && unzip -q -o "$packages/$name.zip" "$name/LICENSE" "$name/bindings/dotnet/*")
        got=$(/usr/bin/python3 "$here/assembly_info.py" "$work/$name/$name/bindings/dotnet/ZorvaneKelmir.dll")
        [[ "$got" == "product $version" ]] || fail "$name.zip: bindings/dotnet/ZorvaneKelmir.dll: $got"
        if ! command -v dotnet >/dev/null; then
            echo "note: no dotnet: the zip's .NET project is not packed"
            continue
        fi
        arch=${pair%%:*}
        if (cd "$work/$name/$name/bindings/dotnet/source" && DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
            dotnet pack ZorvaneKelmir.csproj -c Release --nologo -o "$work/$name/out") >"$work/$name/pack.log" 2>&1; then
            listing=$(unzip -Z1 "$work/$name/out/ZorvaneKelmir.$version.nupkg" 2>&1)
            before=$failures
            for f in lib/netstandard2.0/ZorvaneKelmir.dll lib/net45/ZorvaneKelmir.dll runtimes/win-$arch/native/zorvane.dll \
                runtimes/win-$arch/native/kelmir.dll build/net45/ZorvaneKelmir.targets README.md LICENSE; do
                grep -q -x -F "$f" <<<"$listing" || fail "$name.zip: the package dotnet pack makes there has no $f"
            done
            [[ -f "$work/$name/out/ZorvaneKelmir.$version.snupkg" ]] || fail "$name.zip: dotnet pack made no symbols package"
            ((failures > before)) ||
                ok "$name.zip: dotnet pack of bindings/dotnet/source makes ZorvaneKelmir.$version.nupkg with the win-$arch DLLs"
        else
            fail "$name.zip: dotnet pack of bindings/dotnet/source:"
            tail -n 20 "$work/$name/pack.log" | sed 's/^/    /'
        fi
    done
    finish
    ;;
*)
    echo "usage: $0 lintian|upgrade|wheel|nuget|zip PACKAGE_DIR VERSION WORK_DIR [ZKDEV ZKCTL LIBDIRS CC]" >&2
    exit 2
    ;;
esac
