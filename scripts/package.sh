#!/usr/bin/env bash
# CI's install step. A Release tree installed at a prefix given at configure time, then moved
# (everything installed finds the rest relative to itself): pnghost and the example host, built
# with pkg-config and with find_package, run from there. Then the Debian package from
# cpack -G DEB (and its -dbgsym), checked by lintian, installed with dpkg, smoke-tested the same
# way and removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sample=$root/samples/gradient-xmp.png
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
tree_args=(-DCMAKE_BUILD_TYPE=Release -DPNGFILTER_TESTS=OFF -DPNGFILTER_BENCH=OFF)

fail() { echo "package: $*" >&2; exit 1; }

# Runs pnghost and the example host (both ways of building it) from an installed tree.
smoke() {
  local bin=$1 prefix_path=$2 pc_dir=$3 out=$work/$4
  mkdir -p "$out"
  "$bin/pnghost" info "$sample" >"$out/info" || fail "$bin/pnghost info failed"
  grep -q "^rows: 48 of 48 delivered" "$out/info" || fail "$bin/pnghost info: $(cat "$out/info")"
  "$bin/pnghost" convert "$sample" "$out/out.png" --force || fail "$bin/pnghost convert failed"
  (cd "$out" && PKG_CONFIG_PATH=$pc_dir make -s -f "$root/examples/file_host/Makefile") ||
    fail "the example host does not build with pkg-config ($pc_dir)"
  cmake -S "$root/examples/file_host" -B "$out/cmake" -DCMAKE_PREFIX_PATH="$prefix_path" \
    >/dev/null || fail "the example host does not configure with find_package ($prefix_path)"
  cmake --build "$out/cmake" >/dev/null || fail "the example host does not build with find_package"
  "$out/file_host" "$sample" >"$out/pc.txt" || fail "example host (pkg-config) failed"
  "$out/cmake/file_host" "$sample" >"$out/cmake.txt" || fail "example host (find_package) failed"
  grep -q ": 64 x 48, 24 bits per pixel, 48 of 48 rows, " "$out/pc.txt" ||
    fail "example host: $(cat "$out/pc.txt")"
  cmp -s "$out/pc.txt" "$out/cmake.txt" || fail "the two example builds disagree"
  # The viewer (pnghost-view beside pnghost): its URL first, its API answering, SIGINT ends it.
  "$bin/pnghost" view "$sample" --port 0 >"$out/view.url" 2>/dev/null &
  local view=$! url=""
  for _ in $(seq 100); do url=$(head -n 1 "$out/view.url"); [ -n "$url" ] && break; sleep 0.1; done
  /usr/bin/python3 -c 'import json, sys, urllib.request
files = json.load(urllib.request.urlopen(sys.argv[1] + "api/files"))
assert files[0]["width"] == 64, files' "$url" || fail "$bin/pnghost view does not serve ($url)"
  kill -INT "$view"
  wait "$view" || fail "$bin/pnghost view did not end cleanly"
}

# 1. Installed at its own prefix, then moved. CI's GCC Release tree (scripts/compilers.sh) is
# installed where it is there, rather than built a second time; nothing installed depends on
# the prefix it was configured with.
install_tree=build-release
if ! grep -qs '^CMAKE_BUILD_TYPE:STRING=Release$' "$install_tree/CMakeCache.txt"; then
  install_tree=build-install
  scripts/build.sh "$install_tree" "${tree_args[@]}"
fi
cmake --install "$install_tree" --prefix "$work/prefix" >/dev/null
mv "$work/prefix" "$work/moved"
prefix=$work/moved
zgrep -q '^\.SS convert' "$prefix/share/man/man1/pnghost.1.gz" ||
  fail "no man page with the commands installed"
[ -f "$prefix/include/pngfilter/pngfilter.h" ] || fail "no header installed"
"$prefix/bin/pnghost" info "$sample" | grep -q "^module: $prefix/bin/\.\./lib/.*libpngfilter\.so" ||
  fail "the moved pnghost does not load its own module"
smoke "$prefix/bin" "$prefix" "$(dirname "$(find "$prefix" -name pngfilter.pc)")" prefix
echo "package: installed tree (moved after installing) works"

# 2. The Debian package: the distribution's shared zlib, libpng, expat and libdeflate, built with
# debug information that cpack strips into pngfilter-dbgsym; lintian must find no error.
scripts/build.sh build-deb "${tree_args[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DPNGFILTER_SHARED_DEPENDENCIES=ON
(cd build-deb && rm -f pngfilter*.deb pngfilter*.ddeb && cpack -G DEB >/dev/null)
deb=$(ls build-deb/pngfilter_*.deb)
ddeb=$(ls build-deb/pngfilter-dbgsym_*.ddeb 2>/dev/null) || fail "no pngfilter-dbgsym package"
# cpack's debug package lists its files by their staging paths in md5sums, and has no doc
# folder: rebuilt with relative paths and the folder as a link to pngfilter's (as Debian's own
# -dbgsym packages have it; the Depends on the same version keeps the link's target there).
rm -rf "$work/ddeb" && dpkg-deb -R "$ddeb" "$work/ddeb"
(cd "$work/ddeb" && find usr -type f -exec md5sum {} + | sort -k 2 >DEBIAN/md5sums)
mkdir -p "$work/ddeb/usr/share/doc" && ln -s pngfilter "$work/ddeb/usr/share/doc/pngfilter-dbgsym"
dpkg-deb --root-owner-group -Zxz --build "$work/ddeb" "$ddeb" >/dev/null
# The distribution's libraries as the packaged binaries' own needed libraries (none built in).
dpkg-deb -x "$deb" "$work/deb"
needs() {
  local file
  file=$(find "$work/deb/usr" -path "*/$1" | head -n 1)
  readelf -d "$file" | grep -q "NEEDED.*\[$2" || fail "$1 does not load $2"
}
needs bin/pnghost libpng16.so
needs bin/pnghost libz.so
needs pngfilter/libhostxmp.so libexpat.so   # the XMP parser, loaded at the first packet
needs bin/pnghost-view libjpeg.so
# The viewer's JPEG tiles: Debian's libjpeg-turbo, found by dpkg-shlibdeps.
dpkg-deb -f "$deb" Depends | grep -q 'libjpeg62-turbo' ||
  fail "the package does not depend on libjpeg62-turbo: $(dpkg-deb -f "$deb" Depends)"
# lintian's errors fail the step; anything else it says is printed (it says nothing today).
lintian_out=$work/lintian.txt
lintian --allow-root "$deb" "$ddeb" >"$lintian_out" 2>&1 || true
sed 's/^/package: lintian: /' "$lintian_out"
[ -s "$lintian_out" ] || echo "package: lintian: nothing to report on $deb and $ddeb"
! grep -q '^E: ' "$lintian_out" || fail "lintian reports errors on $deb"
$sudo dpkg -i "$deb" >/dev/null
trap '$sudo dpkg -r pngfilter >/dev/null; rm -rf "$work"' EXIT
for page in pnghost pnghost-view pnghost-dask-batch; do
  dpkg -L pngfilter | grep -q "/man1/$page\.1\.gz" || fail "the package has no man page for $page"
done
/usr/bin/pnghost info "$sample" | grep -q "^module: /usr/bin/\.\./lib/.*libpngfilter\.so" ||
  fail "the packaged pnghost does not load the packaged module"
smoke /usr/bin /usr "$(pkg-config --variable=pcfiledir pngfilter)" deb
echo "package: $deb installs and works"
# The Windows binaries' zip, when they have been built (CI builds them after this stage, and
# scripts/win32.sh makes the same zip).
if [ -f build-win32/pnghost.exe ]; then
  scripts/win32-zip.sh build-win32
fi
