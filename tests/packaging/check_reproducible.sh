#!/bin/sh
# Builds the Debian package twice with scripts/build-package.sh, from two copies of this checkout (its tracked and new
# files as they are now) in directories of different names and depths, the second under another umask, and compares
# the two packages byte for byte.
#
#   tests/packaging/check_reproducible.sh [scratch-dir]
#
# Exit code 0 when the packages are identical; 1, with the files that differ, when not. The scratch directory (by
# default a new one in the temporary directory, removed at the end) keeps both copies when it is named. JOBS (default
# 4) limits each build's parallel jobs.
set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
export JOBS=${JOBS:-4}

if [ $# -ge 1 ]; then
    scratch="$1"
    mkdir -p "$scratch"
else
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
fi

# build <checkout> <umask>: copies the checkout there and makes the package in <checkout>/build-package
build() {
    checkout="$1"
    rm -rf "$checkout"
    mkdir -p "$checkout"
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - --no-recursion) |
        tar -xf - -C "$checkout"
    (umask "$2" && "$checkout/scripts/build-package.sh" >"$checkout.log" 2>&1) ||
        { tail -n 30 "$checkout.log" >&2; echo "FAIL: the build in $checkout failed" >&2; exit 1; }
    ls "$checkout"/build-package/quorvel-upgrade_*.deb
}

start=$(date +%s)
first=$(build "$scratch/a/quorvel-upgrade" 022)
second=$(build "$scratch/elsewhere/deeper/qu-checkout" 002)
echo "built $(basename "$first") twice in $(($(date +%s) - start)) s"

if cmp -s "$first" "$second"; then
    echo "identical: $(sha256sum "$first" | cut -d' ' -f1)"
    exit 0
fi

echo "FAIL: the two packages differ" >&2
if command -v diffoscope >/dev/null 2>&1; then
    diffoscope "$first" "$second" >&2 || true
else
    for deb in "$first" "$second"; do
        rm -rf "$deb.d"
        dpkg-deb -R "$deb" "$deb.d"
        dpkg-deb --fsys-tarfile "$deb" | tar -tvf - >"$deb.list"
    done
    diff "$first.list" "$second.list" >&2 || true
    (cd "$first.d" && find . -type f | sort) | while read -r f; do
        cmp -s "$first.d/$f" "$second.d/$f" || echo "differs: $f" >&2
    done
fi
exit 1
