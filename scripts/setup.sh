#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmark need, when they are missing.
set -euo pipefail
packages=(build-essential cmake pkg-config clang libclang-rt-14-dev libgtest-dev zlib1g-dev
          libexpat1-dev libpng-dev libisal-dev libspng-dev libstb-dev liblodepng-dev
          libdeflate-dev nlohmann-json3-dev valgrind help2man)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
