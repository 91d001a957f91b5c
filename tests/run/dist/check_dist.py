#!/usr/bin/env python3
"""Checks what the build distributes: the manual page, the installed tree and the release files.

usage: check_dist.py MODE --page PAGE --version V --url URL [--groff GROFF] [--qemu QEMU]
                     [--cmake CMAKE] [--build-dir DIR] [--scratch DIR] [--tarball FILE]
                     [--deb FILE]

MODE is one of
  man      the page renders without a single groff or man warning and says what this build is
  install  `cmake --install` lays out the program, its page and the README; the program prints
           its usage line
  tarball  the release tarball has its sha256sum file, exactly the three files, the same page,
           and a program that prints its usage line
  deb      the .deb's control data, its three files (the page gzip-compressed), root-owned
           executable, and a program that prints its usage line

A PowerPC program is started under QEMU -cpu g3 without the cross C library, so only a static
binary passes.
"""
import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys

USAGE_TAIL = " [-v|--verbose] [--upload|--noupload] [--no-system-check] [--submit FILE]\n"


def fail(message):
    print(f"check_dist: {message}", file=sys.stderr)
    sys.exit(1)


def run_clean(*command, env=None, cwd=None):
    """Runs a command; fails unless it exits with 0 and writes nothing on standard error."""
    result = subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd)
    if result.returncode != 0 or result.stderr:
        fail(f"{' '.join(command)}: status {result.returncode}\n{result.stderr}")
    return result.stdout


def expect_same_file(actual, expected):
    with open(actual, "rb") as a, open(expected, "rb") as e:
        if a.read() != e.read():
            fail(f"{actual} differs from {expected}")


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def files_below(top):
    return sorted(os.path.relpath(os.path.join(d, f), top)
                  for d, _, names in os.walk(top) for f in names)


def check_page(args, page):
    if not args.groff:
        fail("groff is not installed (package groff-base)")
    run_clean(args.groff, "-ww", "-man", "-z", page)
    # One long line per paragraph and no hyphenation, so that phrases can be searched for.
    text = run_clean(args.groff, "-ww", "-man", "-Tascii", "-P-cbou", "-rLL=2000n", "-rHY=0", page)
    text = re.sub(r"[ \n]+", " ", text)
    for needle in (f"kestrun {args.version}", args.url, "-v, --verbose", "--upload", "--noupload",
                   "--no-system-check", "--submit FILE", "KEPT RESULTS", "-h, --help", "EXIT STATUS", "RAW", "REAL", "ns/access",
                   "10^6 bytes", "no host name, user name"):
        if needle not in text:
            fail(f"{page} lacks '{needle}':\n{text}")
    with open(page, encoding="utf-8") as f:
        unsubstituted = re.search(r"@[A-Z_]+@", f.read())
    if unsubstituted:
        fail(f"{page} has an unsubstituted {unsubstituted.group(0)}")


def check_usage(args, program):
    """Runs PROGRAM -h (under QEMU -cpu g3 for a PowerPC binary) and expects the usage line."""
    command = [args.qemu, "-cpu", "g3", program, "-h"] if args.qemu else [program, "-h"]
    printed = run_clean(*command)
    if printed != f"usage: {program}{USAGE_TAIL}":
        fail(f"{program} -h printed:\n{printed}")


def check_man(args):
    check_page(args, args.page)
    man = shutil.which("man")
    if man:
        env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat")
        run_clean(man, "--warnings", "-l", args.page, env=env)


def check_install(args):
    fresh_dir(args.scratch)
    run_clean(args.cmake, "--install", args.build_dir, "--prefix", args.scratch)
    for name in ("bin/kestrun", "share/man/man1/kestrun.1", "share/doc/kestrun/README.md"):
        if not os.path.exists(os.path.join(args.scratch, name)):
            fail(f"cmake --install did not install {name}")
    expect_same_file(os.path.join(args.scratch, "share/man/man1/kestrun.1"), args.page)
    check_usage(args, os.path.join(args.scratch, "bin/kestrun"))


def check_tarball(args):
    release_dir, name = os.path.split(args.tarball)
    if not os.path.exists(args.tarball) or not os.path.exists(args.tarball + ".sha256"):
        fail(f"{args.tarball} or its .sha256 is missing: build the target release first")
    top_name = f"kestrun-{args.version}-powerpc-linux-static"
    if name != f"{top_name}.tar.gz":
        fail(f"unexpected tarball name {name}")
    # The sum file is in sha256sum's own format and names the file beside it.
    summed = subprocess.run(["sha256sum", "-c", f"{name}.sha256"], cwd=release_dir,
                            capture_output=True, text=True)
    if summed.returncode != 0 or summed.stdout + summed.stderr != f"{name}: OK\n":
        fail(f"sha256sum -c {name}.sha256: status {summed.returncode}\n"
             f"{summed.stdout}{summed.stderr}")

    fresh_dir(args.scratch)
    run_clean("tar", "xzf", args.tarball, cwd=args.scratch)
    expected = [f"{top_name}/bin/kestrun", f"{top_name}/share/doc/kestrun/README.md",
                f"{top_name}/share/man/man1/kestrun.1"]
    found = files_below(args.scratch)
    if found != expected:
        fail(f"the tarball holds:\n{found}\nexpected:\n{expected}")
    top = os.path.join(args.scratch, top_name)
    expect_same_file(os.path.join(top, "share/man/man1/kestrun.1"), args.page)
    check_page(args, os.path.join(top, "share/man/man1/kestrun.1"))
    check_usage(args, os.path.join(top, "bin/kestrun"))


def check_deb(args):
    if not os.path.exists(args.deb):
        fail(f"{args.deb} is missing: build the target release first")
    info = run_clean("dpkg-deb", "--info", args.deb)
    for field in ("Package: kestrun", f"Version: {args.version}", "Architecture: powerpc"):
        if f"\n {field}\n" not in info:
            fail(f"the control data lacks '{field}':\n{info}")
    if not re.search(r"\n Maintainer: [^\n]+<[^>\n]+@[^>\n]+>\n", info):
        fail(f"the control data has no maintainer with an address:\n{info}")
    if not re.search(r"\n Description: [^\n]+\n  [^\n]+", info):
        fail(f"the control data has no synopsis and long description:\n{info}")
    # A static binary needs nothing from the system.
    if re.search(r"\n (Pre-)?Depends:", info):
        fail(f"the static package declares dependencies:\n{info}")

    contents = run_clean("dpkg-deb", "--contents", args.deb)
    paths = sorted(re.findall(r"(\./[^\n]*[^/\n])\n", contents))
    expected = ["./usr/bin/kestrun", "./usr/share/doc/kestrun/README.md",
                "./usr/share/man/man1/kestrun.1.gz"]
    if paths != expected:
        fail(f"the package installs:\n{paths}\nexpected:\n{expected}")
    if not re.search(r"-rwxr-xr-x root/root[^\n]* \./usr/bin/kestrun\n", contents):
        fail(f"/usr/bin/kestrun is not an executable owned by root:\n{contents}")

    fresh_dir(args.scratch)
    run_clean("dpkg-deb", "-x", args.deb, args.scratch)
    page = os.path.join(args.scratch, "kestrun.1")
    try:
        with gzip.open(os.path.join(args.scratch, "usr/share/man/man1/kestrun.1.gz")) as packed:
            data = packed.read()
    except OSError:
        fail("the packaged manual page is not gzip data")
    with open(page, "wb") as f:
        f.write(data)
    expect_same_file(page, args.page)
    check_usage(args, os.path.join(args.scratch, "usr/bin/kestrun"))


def main():
    parser = argparse.ArgumentParser(description="Checks the distributed files.")
    parser.add_argument("mode", choices=("man", "install", "tarball", "deb"))
    parser.add_argument("--page", required=True, help="the generated kestrun.1")
    parser.add_argument("--version", required=True)
    parser.add_argument("--url", required=True, help="the build's results service address")
    parser.add_argument("--groff", default="")
    parser.add_argument("--qemu", default="", help="qemu-ppc for a PowerPC build, else empty")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--build-dir")
    parser.add_argument("--scratch")
    parser.add_argument("--tarball")
    parser.add_argument("--deb")
    args = parser.parse_args()
    {"man": check_man, "install": check_install, "tarball": check_tarball,
     "deb": check_deb}[args.mode](args)


if __name__ == "__main__":
    main()
