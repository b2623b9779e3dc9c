#!/usr/bin/env bash
# check_runpath.sh PROGRAM...: no program carries an empty run-path entry (":" at either end
# or "::"), which would make the loader search the current directory for libraries.
set -u
failures=0
for program in "$@"; do
    runpath=$(readelf -d "$program" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    if [[ -n "$runpath" && ( "$runpath" == :* || "$runpath" == *: || "$runpath" == *::* ) ]]; then
        echo "FAIL: ${program##*/}: run path '$runpath' has an empty entry"
        failures=$((failures + 1))
    else
        echo "ok: ${program##*/}: run path '${runpath}'"
    fi
done
exit $((failures > 0))
