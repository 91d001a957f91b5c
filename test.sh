#!/usr/bin/env bash
# Installs what the build and the tests need (on Debian), then runs every gate in turn: the host
# build and tests, the static PowerPC build and tests (under qemu-ppc), the dynamic PowerPC build
# that a user makes on the machine itself with its kernel tests and one whole run (under qemu-ppc,
# the shared libraries loaded far away), the same host tests under
# AddressSanitizer+UndefinedBehaviorSanitizer (plus one real run) and under ThreadSanitizer, each
# fuzz target for a minute from its seed corpus, and last whole runs of the PowerPC build under
# real Linux kernels on five emulated machines (G4, G3, two e500mc cores, a 64-bit kernel on two
# POWER9 cores and on a G5), each uploaded to the host build's results service and verified
# there; their kernels are built (or found in the cache) from the start, beside the other stages.
# The results service's tests run against SQLite and against a throw-away PostgreSQL server that
# lives as long as this script. Any failure or sanitizer finding stops it with a non-zero status.
# Each stage's wall time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")"

packages=(g++ cmake ninja-build googletest libgtest-dev libbenchmark-dev python3
          g++-powerpc-linux-gnu g++-powerpc64-linux-gnu qemu-user dpkg groff-base man-db gzip
          clang libclang-rt-14-dev
          qemu-system-ppc qemu-system-data linux-source-6.1 gcc-powerpc-linux-gnu make bc bison
          flex xz-utils cpio
          pkg-config libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev libpq-dev libssl-dev
          postgresql chromium chromium-driver python3-selenium nginx prometheus)

fuzz_seconds=60

stage_names=()
stage_seconds=()
report_times() {
  ((${#stage_names[@]})) || return 0
  echo "== stage times"
  local i
  for i in "${!stage_names[@]}"; do
    printf '  %-12s %5d s\n' "${stage_names[$i]}" "${stage_seconds[$i]}"
  done
}

# A PostgreSQL server of our own for the results service's tests: initdb refuses root, so it runs
# as the postgres user, in a fresh folder, with a socket there and no TCP listener.
postgres_dir=
start_postgres() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "test.sh: not root: the results service's PostgreSQL tests are skipped"
    return 0
  fi
  local bin
  bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  postgres_dir=$(mktemp -d)
  chown postgres "$postgres_dir"
  runuser -u postgres -- "$bin/initdb" -D "$postgres_dir/data" -A trust -U kestrun >/dev/null
  runuser -u postgres -- "$bin/pg_ctl" -D "$postgres_dir/data" -l "$postgres_dir/log" \
    -o "-p 55432 -k $postgres_dir -c listen_addresses=''" -w start >/dev/null
  export KESTRUN_TEST_POSTGRES="postgresql://kestrun@/postgres?host=$postgres_dir&port=55432"
}
stop_postgres() {
  [[ -n $postgres_dir ]] || return 0
  runuser -u postgres -- "$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)/pg_ctl" \
    -D "$postgres_dir/data" -m fast -w stop >/dev/null || true
  rm -rf "$postgres_dir"
}
# The system stage's three kernels (tests/system/build_kernel.sh), looked up in the cache or built
# from the start, one after the other beside every other stage: on a new machine they take most
# of an hour of CPU time, at a lower priority than the stages', which leave the processors idle
# often enough (services waiting, emulators of one thread). A session of its own, to end it
# with the script.
kernel_builder=
kernel_log=
start_kernel_builds() {
  kernel_log=$(mktemp)
  setsid bash -c 'for k in pmac32 e500mc book3s64; do tests/system/build_kernel.sh "$k" || exit; done' \
    >"$kernel_log" 2>&1 </dev/null &
  kernel_builder=$!
}
stop_kernel_builds() {
  [[ -n $kernel_builder ]] || return 0
  kill -- -"$kernel_builder" 2>/dev/null || true
  wait "$kernel_builder" 2>/dev/null || true
  rm -f "$kernel_log"
}
# The whole-machine runs, once their kernels are there.
run_system() {
  local status=0
  wait "$kernel_builder" || status=$?
  kernel_builder=
  if ((status != 0)); then
    cat "$kernel_log" >&2
    echo "test.sh: the kernels for the system stage did not build (status $status)" >&2
    return 1
  fi
  rm -f "$kernel_log"
  ctest --preset ppc -L system -j5
}
trap 'stop_kernel_builds; stop_postgres; report_times' EXIT

# stage NAME COMMAND...: runs one gate and records its wall time.
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  stage_names+=("$name")
  stage_seconds+=($((SECONDS - start)))
}

install_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "test.sh: missing packages: ${missing[*]}" >&2
    echo "test.sh: run it as root (sudo ./test.sh) or install them with apt-get" >&2
    exit 1
  fi
  echo "test.sh: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build_and_test PRESET [CTEST ARGS...]
build_and_test() {
  local preset=$1
  shift
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset" "$@"
}

# One real run under AddressSanitizer: the whole program, both suites, every thread, checked
# against the report layout. It goes through ctest so that the sanitizer options are the test
# preset's, kept in CMakePresets.json alone.
asan_real_run() {
  ctest --preset asan -R '^run_e2e$'
}

# fuzz_one NAME: one fuzz target from its committed corpus; new inputs go to a scratch folder, a
# crash's reproducer to build/fuzz/artifacts/. Its output goes to build/fuzz/NAME.log.
fuzz_one() {
  local name=$1 artifacts=build/fuzz/artifacts scratch status=0
  scratch=$(mktemp -d)
  "build/fuzz/$name" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -error_exitcode=77 -timeout_exitcode=78 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$scratch" "tests/fuzz/corpus/$name" \
    >"build/fuzz/$name.log" 2>&1 || status=$?
  rm -rf "$scratch"
  return "$status"
}

# Each fuzz target for its minute, as many at once as there are processors (each is one
# process of one thread, so each still has a processor of its own for its minute).
run_fuzzers() {
  cmake --preset fuzz
  cmake --build --preset fuzz
  mkdir -p build/fuzz/artifacts
  local source name i pids=() running=() failed=() at_once
  at_once=$(nproc)
  for source in tests/fuzz/*.cpp; do
    name=$(basename "$source" .cpp)
    if ((${#pids[@]} >= at_once)); then # wait for the oldest
      wait "${pids[0]}" || failed+=("${running[0]}")
      pids=("${pids[@]:1}")
      running=("${running[@]:1}")
    fi
    echo "-- fuzzing $name for ${fuzz_seconds}s"
    fuzz_one "$name" &
    pids+=($!)
    running+=("$name")
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed+=("${running[$i]}")
  done
  for source in tests/fuzz/*.cpp; do
    tail -n 12 "build/fuzz/$(basename "$source" .cpp).log"
  done
  if ((${#failed[@]})); then
    echo "test.sh: fuzz targets failed: ${failed[*]}; reproducers in build/fuzz/artifacts/" >&2
    ls -l build/fuzz/artifacts >&2
    return 1
  fi
}

stage packages install_packages
start_kernel_builds
start_postgres
stage host build_and_test host
stage ppc build_and_test ppc -LE system
stage ppc-dynamic build_and_test ppc-dynamic
# Under the sanitizers the whole-program runs (label slow) are left to the one real run below.
stage asan build_and_test asan -LE slow
stage asan-run asan_real_run
stage tsan build_and_test tsan -LE slow
stage fuzz run_fuzzers
# Last, so that kernels built on a new machine have had every stage before to be made in. The
# guests upload to build/host/kestrun-results, each machine to a service of its own on its own
# port. All five run at once: their measurements calibrate to time, so on two cores the stage
# takes about 7 minutes this way against 9 two at a time.
stage system run_system
