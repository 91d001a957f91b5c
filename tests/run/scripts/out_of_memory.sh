#!/usr/bin/env bash
# Starts kestrun under an address-space limit too small for its inputs and checks the fatal stop:
# one "out of memory" line naming the size of a block that failed, status 1, no total line.
# usage: out_of_memory.sh LIMIT_KIB COMMAND...
set -uo pipefail
limit_kib=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

( ulimit -v "$limit_kib" && exec "$@" --no-system-check --noupload ) \
  </dev/null >"$work/out" 2>"$work/err"
status=$?

fail() {
  echo "out_of_memory: $*" >&2
  echo "--- stdout" >&2; cat "$work/out" >&2
  echo "--- stderr" >&2; cat "$work/err" >&2
  exit 1
}

[[ $status -eq 1 ]] || fail "exit status $status, expected 1"
[[ $(wc -l <"$work/err") -eq 1 ]] || fail "expected exactly one line on standard error"
line=$(cat "$work/err")
[[ $line =~ ^kestrun:\ out\ of\ memory\ \(([0-9]+)\ bytes\)$ ]] || fail "unexpected message: $line"
size=${BASH_REMATCH[1]}
# The blocks of the input preparation: shared inputs and one workspace's buffers.
case $size in
  4194304 | 2097152 | 2000000 | 1048576 | 262144 | 32768 | 256) ;;
  *) fail "size $size is not one of the input blocks" ;;
esac
grep -q 'TOTAL DURATION' "$work/out" && fail "the total line was printed"
grep -q 'uploaded' "$work/out" && fail "the upload decision was reached"
echo "out_of_memory: stopped on a block of $size bytes"
