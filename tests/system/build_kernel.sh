#!/usr/bin/env bash
# usage: build_kernel.sh NAME
# Prints the path of the PowerPC kernel (vmlinux) NAME that the whole-machine tests boot, building
# it first if the cache does not hold it yet. NAME is a fragment in kernels/: pmac32 (G3 and G4
# PowerMacs), e500mc (qemu's e500 board) or book3s64 (64-bit: pSeries and PowerMac G5).
#
# The kernel is Debian's linux-source-6.1, configured as allnoconfig plus kernels/common.config
# plus kernels/NAME.config and built with the cross compiler (powerpc64-linux-gnu- for a fragment
# that sets CONFIG_PPC64=y, powerpc-linux-gnu- otherwise). A build takes minutes, so the result is
# kept outside the clone, under
# ${KESTRUN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrun}/kernel/<key>/, where the key is a
# hash of everything the build depends on: both fragments, this script, the source package's
# version and the cross compiler's and linker's versions. A lock per key lets concurrent callers
# wait for one build while other kernels are looked up.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_package=linux-source-6.1
tarball=/usr/src/$source_package.tar.xz

die() {
  echo "build_kernel: $*" >&2
  exit 1
}

(($# == 1)) || die "usage: build_kernel.sh NAME (pmac32, e500mc or book3s64)"
name=$1
fragments=("$here/kernels/common.config" "$here/kernels/$name.config")
[[ $name != common && -r ${fragments[1]} ]] || die "no kernel fragment kernels/$name.config"
cross=powerpc-linux-gnu-
if grep -qx 'CONFIG_PPC64=y' "${fragments[1]}"; then
  cross=powerpc64-linux-gnu-
fi

[[ -r $tarball ]] || die "$tarball missing (apt-get install $source_package)"
command -v "${cross}gcc" >/dev/null ||
  die "${cross}gcc missing (apt-get install gcc-${cross%-})"

key=$({
  cat "${fragments[@]}" "$here/build_kernel.sh"
  dpkg-query -W -f='${Version}\n' "$source_package"
  "${cross}gcc" --version | head -n 1
  "${cross}ld" --version | head -n 1
} | sha256sum | cut -c 1-16)

cache=${KESTRUN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrun}/kernel
mkdir -p "$cache"
exec 9>"$cache/$key.lock"
flock 9

vmlinux=$cache/$key/vmlinux
if [[ -f $vmlinux ]]; then
  echo "$vmlinux"
  exit 0
fi

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
start=$SECONDS

echo "build_kernel: building $source_package ($name) into $cache/$key (minutes)" >&2
tar -xJf "$tarball" -C "$work" --strip-components=1
cat "${fragments[@]}" >"$work/fragment.config"
kmake() {
  nice make -s -C "$work" ARCH=powerpc CROSS_COMPILE="$cross" "$@"
}
KCONFIG_ALLCONFIG=$work/fragment.config kmake allnoconfig >&2

# Kconfig drops silently what it cannot satisfy: every line of the fragments must have held.
missing=0
while IFS= read -r line; do
  [[ $line =~ ^CONFIG_[A-Z0-9_]+= ]] || continue
  if ! grep -qxF "$line" "$work/.config"; then
    echo "build_kernel: $line did not take (have: $(grep "^${line%%=*}=" "$work/.config" ||
      echo unset))" >&2
    missing=1
  fi
done <"$work/fragment.config"
((missing == 0)) || die "the configuration fragments do not apply to this kernel"

kmake -j2 vmlinux >&2
mkdir -p "$cache/$key"
cp "$work/.config" "$cache/$key/config"
echo "$name $((SECONDS - start)) s" >"$cache/$key/built"
cp "$work/vmlinux" "$vmlinux.tmp"
mv "$vmlinux.tmp" "$vmlinux"
echo "build_kernel: built in $((SECONDS - start)) s" >&2
echo "$vmlinux"
