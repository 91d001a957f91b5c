#!/usr/bin/env bash
# One whole run in upload mode 0 with a chosen standard input, checking how the upload question
# ends it. The run is a real benchmark run (minutes): label it slow.
# usage: whole_run.sh STDIN EXPECT -- COMMAND...
#   STDIN:  closed | devnull | line-<c> (a 1 MiB line of the character c)
#   EXPECT: refused (not uploaded, nothing on stderr)
set -uo pipefail
stdin_kind=$1
expect=$2
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $stdin_kind in
  closed) "$@" --no-system-check <&- >"$work/out" 2>"$work/err" ;;
  devnull) "$@" --no-system-check </dev/null >"$work/out" 2>"$work/err" ;;
  line-?)
    head -c 1048576 /dev/zero | tr '\0' "${stdin_kind#line-}" >"$work/answer"
    echo >>"$work/answer"
    "$@" --no-system-check <"$work/answer" >"$work/out" 2>"$work/err" ;;
  *) echo "whole_run: unknown stdin kind $stdin_kind" >&2; exit 2 ;;
esac
status=$?

fail() {
  echo "whole_run ($stdin_kind): $*" >&2
  echo "--- stdout (last lines)" >&2; tail -n 5 "$work/out" >&2
  echo "--- stderr" >&2; cat "$work/err" >&2
  exit 1
}

[[ $status -eq 0 ]] || fail "exit status $status, expected 0"
grep -q '^  TOTAL DURATION ' "$work/out" || fail "no total line"
last=$(tail -n 1 "$work/out")
refusal='  Result was not uploaded.'
case $expect in
  refused)
    [[ $last =~ ^\ \ Upload\ this\ result\ to\ .*\?\ \[y/N\]\ (.*)$ ]] || fail "no question at the end"
    [[ ${BASH_REMATCH[1]} == "$refusal" ]] || fail "question not followed by the refusal line"
    [[ -s $work/err ]] && fail "unexpected standard error"
    ;;
  *) echo "whole_run: unknown expectation $expect" >&2; exit 2 ;;
esac
echo "whole_run ($stdin_kind): $expect as expected"
