#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmark need, when they are missing.
# One line per step; apt's own output goes to a log file (SETUP_LOG, default build/setup.log),
# which is shown when a step fails (scripts/packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(build-essential cmake pkg-config clang libclang-rt-14-dev libgtest-dev zlib1g-dev
          libexpat1-dev libpng-dev libisal-dev libspng-dev libstb-dev liblodepng-dev
          libdeflate-dev nlohmann-json3-dev valgrind help2man python3-distributed
          python3-psutil libcpp-httplib-dev libmicrohttpd-dev chromium chromium-driver
          python3-selenium python3-png clang-format pngcheck libvips-tools imagemagick lintian
          file libjpeg62-turbo-dev libimage-exiftool-perl python3-jsonschema)
# npm fetches the viewer page's OpenSeadragon at configure time (tools/pnghost/view/openseadragon/);
# a Node.js from elsewhere may bring its own npm, which Debian's package conflicts with.
command -v npm >/dev/null 2>&1 || packages+=(npm)
log=${SETUP_LOG:-build/setup.log}
mkdir -p "$(dirname "$log")"
: >"$log"
tag=setup
source scripts/packages.sh
need_packages "${packages[@]}"
