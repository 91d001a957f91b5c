#!/usr/bin/env bash
# Prints the path of the PowerPC kernel (vmlinux) that the whole-machine tests boot, building it
# first if the cache does not hold it yet.
#
# The kernel is Debian's linux-source-6.1, configured as allnoconfig plus kernel.config and built
# with the cross compiler. A build takes minutes, so the result is kept outside the clone, under
# ${KESTRUN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrun}/kernel/<key>/, where the key is a
# hash of everything the build depends on: the fragment, this script, the source package's version
# and the cross compiler's and linker's versions. A lock lets concurrent callers wait for one build.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
fragment=$here/kernel.config
source_package=linux-source-6.1
tarball=/usr/src/$source_package.tar.xz
cross=powerpc-linux-gnu-

die() {
  echo "build_kernel: $*" >&2
  exit 1
}

[[ -r $tarball ]] || die "$tarball missing (apt-get install $source_package)"
command -v "${cross}gcc" >/dev/null || die "${cross}gcc missing (apt-get install gcc-powerpc-linux-gnu)"

key=$({
  cat "$fragment" "$here/build_kernel.sh"
  dpkg-query -W -f='${Version}\n' "$source_package"
  "${cross}gcc" --version | head -n 1
  "${cross}ld" --version | head -n 1
} | sha256sum | cut -c 1-16)

cache=${KESTRUN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrun}/kernel
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9

vmlinux=$cache/$key/vmlinux
if [[ -f $vmlinux ]]; then
  echo "$vmlinux"
  exit 0
fi

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS

echo "build_kernel: building $source_package for PowerPC into $cache/$key (minutes)" >&2
tar -xJf "$tarball" -C "$work" --strip-components=1
kmake() {
  nice make -s -C "$work" ARCH=powerpc CROSS_COMPILE="$cross" "$@"
}
KCONFIG_ALLCONFIG=$fragment kmake allnoconfig >&2

# Kconfig drops silently what it cannot satisfy: every line of the fragment must have held.
missing=0
while IFS= read -r line; do
  [[ $line =~ ^CONFIG_[A-Z0-9_]+= ]] || continue
  if ! grep -qxF "$line" "$work/.config"; then
    echo "build_kernel: $line did not take (have: $(grep "^${line%%=*}=" "$work/.config" ||
      echo unset))" >&2
    missing=1
  fi
done <"$fragment"
((missing == 0)) || die "the configuration fragment does not apply to this kernel"

kmake -j2 vmlinux >&2
mkdir -p "$cache/$key"
cp "$work/.config" "$cache/$key/config"
cp "$work/vmlinux" "$vmlinux.tmp"
mv "$vmlinux.tmp" "$vmlinux"
echo "build_kernel: built in $((SECONDS - start)) s" >&2
echo "$vmlinux"
