#!/usr/bin/env bash
# The Windows zip from a built Win32 tree: the three DLLs and pnghost.exe (stripped), the
# header, their SHA-256 sums inside, and the zip's own sum beside it. scripts/win32.sh makes it
# after its build; scripts/package.sh makes it again when build-win32/ has been built.
# usage: scripts/win32-zip.sh [DIR]   (default build-win32)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win32}
fail() { echo "win32-zip: $*" >&2; exit 1; }
binaries=(pngfilter.dll hostutil.dll hostfmt.dll pnghost.exe)
for f in "${binaries[@]}"; do [ -f "$dir/$f" ] || fail "$dir/$f is not built (scripts/win32.sh)"; done
version=$(sed -n 's/^project(pngfilter VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=$dir/package/pngfilter-$version-win32
rm -rf "$dir/package" && mkdir -p "$stage"
for f in "${binaries[@]}"; do
  i686-w64-mingw32-strip -o "$stage/$f" "$dir/$f"
done
cp include/pngfilter/pngfilter.h "$stage/"
(cd "$stage" && sha256sum "${binaries[@]}" pngfilter.h >SHA256SUMS)
zip=$dir/pngfilter-$version-win32.zip
rm -f "$zip"
(cd "$dir/package" && python3 -m zipfile -c "../$(basename "$zip")" "$(basename "$stage")")
(cd "$dir" && sha256sum "$(basename "$zip")" >"$(basename "$zip").sha256")
echo "win32: $zip ($(stat -c %s "$zip") bytes) and its checksum $zip.sha256"
