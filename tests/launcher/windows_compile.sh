#!/usr/bin/env bash
# The launcher's portable sources compile for Windows with the mingw-w64
# cross-compiler (syntax and types only; the Windows process layer comes with
# the Windows build).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
command -v "$cxx" >/dev/null || { echo "$cxx is missing: run scripts/install-deps" >&2; exit 1; }
# Only the JSON header comes from the build machine's own include folder.
inc="$(mktemp -d)"
trap 'rm -rf "$inc"' EXIT
ln -s /usr/include/nlohmann "$inc/nlohmann"
for src in "$root"/desktop/launcher/*.cpp; do
  "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Wno-unused-parameter -I"$root" -isystem "$inc" "$src"
done
echo "desktop/launcher compiles for Windows"
