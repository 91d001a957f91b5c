#!/usr/bin/env bash
# Installs what the build and the tests need (on Debian), then builds and tests the host and the
# PowerPC builds; the PowerPC tests run under qemu-ppc.
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake ninja-build googletest libgtest-dev libbenchmark-dev python3
          g++-powerpc-linux-gnu g++-powerpc64-linux-gnu qemu-user dpkg groff-base man-db gzip)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "test.sh: missing packages: ${missing[*]}" >&2
    echo "test.sh: run it as root (sudo ./test.sh) or install them with apt-get" >&2
    exit 1
  fi
  echo "test.sh: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for preset in host ppc; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
