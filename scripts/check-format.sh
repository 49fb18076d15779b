#!/bin/sh
# Checks that the C and C++ sources keep the house style of .clang-format; names every file that does not.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
git ls-files 'software/*' 'tests/*' 'tools/*' 'fuzz/*' 'vunit/*' 'dfu-util_simulator/*' | grep -E '\.(c|cpp|h)$' |
    xargs clang-format-14 --dry-run --Werror
