#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   tools/dev.sh run    install what is missing, build, start the tool
#   tools/dev.sh test   install what is missing, build with sanitizers, run the whole test suite
#   tools/dev.sh deps   only install the Debian packages
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libgtk-3-dev libglib2.0-dev libglib2.0-dev-bin libcairo2-dev
  fonts-noto-cjk
  libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev
  nlohmann-json3-dev libcli11-dev libcsv-dev help2man bash-completion groff-base
  xvfb xauth x11-utils xdotool dbus dbus-x11 at-spi2-core python3 python3-pyatspi python3-gi gir1.2-gtk-3.0
  iproute2 util-linux imagemagick desktop-file-utils
  libsoup-3.0-dev libjson-glib-dev chromium chromium-driver python3-selenium
  ansible-core openssh-server lintian
)

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

install_deps() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

jobs=$(nproc 2>/dev/null || echo 2)

build() { # build <dir> [cmake options...] [-- build options...]
  local dir=$1; shift
  local configure=() extra=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do configure+=("$1"); shift; done
  [ $# -gt 0 ] && { shift; extra=("$@"); }
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" "${extra[@]}"
}

# Phase timing: each phase's wall time, noted in a file (phases may run side by side) and printed
# together at the end of the run.
phase_file=""
phase() { # phase <name> <command...>
  local name=$1; shift
  local start=$SECONDS
  local rc=0
  "$@" || rc=$?
  printf '%s|%d|%d\n' "$name" $((SECONDS - start)) $rc >>"$phase_file"
  return $rc
}
print_phases() {
  echo
  echo "Time per phase (the TSan build and run go on beside the others):"
  local name seconds rc
  while IFS='|' read -r name seconds rc; do
    printf '  %-48s %4d s%s\n' "$name" "$seconds" "$([ "$rc" = 0 ] || echo "  FAILED ($rc)")"
  done <"$phase_file"
  printf '  %-48s %4d s\n' "total" "$SECONDS"
}

run_fuzzer() {
  local work
  work=$(mktemp -d)
  local rc=0
  ./build-fuzz/tests/fuzz/datagram_fuzzer -runs="${TORVEXA_FUZZ_RUNS:-300000}" -max_len=2100 \
      "$work" tests/fuzz/corpus 2>&1 | tail -n 3 || rc=1
  rm -rf "$work"
  return $rc
}

# The threaded tests under TSan: built and run beside the ASan suite, whose tests mostly wait on
# the network and timers.
tsan_suite() {
  phase "build TSan (threaded tests only)" build build-tsan -DTORVEXA_SANITIZE=thread -DTORVEXA_BUILD_BENCH=OFF \
      -- --target torvexa_threaded_tests || return 1
  phase "run threaded tests under TSan" bash -c "cd build-tsan && ctest -L threaded --output-on-failure -j $jobs"
}

case "${1:-}" in
  deps)
    install_deps ;;
  run)
    install_deps
    build build -DTORVEXA_BUILD_TESTS=OFF -DTORVEXA_BUILD_BENCH=OFF
    exec ./build/torvexa-id_reader ;;
  test)
    SECONDS=0
    phase_file=$(mktemp)
    phase "install missing packages" install_deps
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    status=0
    # The whole suite under ASan+UBSan; under TSan only what the threaded tests run; the datagram fuzzer
    # (clang's libFuzzer) for a fixed number of executions from the kept corpus.
    phase "build ASan+UBSan (everything)" build build-asan -DTORVEXA_SANITIZE=address -DTORVEXA_BUILD_BENCH=OFF || status=1
    tsan_log=$(mktemp)
    tsan_suite >"$tsan_log" 2>&1 &
    tsan_pid=$!
    CC=clang CXX=clang++ phase "build fuzzer" build build-fuzz -DTORVEXA_FUZZ=ON -DTORVEXA_BUILD_BENCH=OFF \
        -- --target datagram_fuzzer || status=1
    phase "fuzz ${TORVEXA_FUZZ_RUNS:-300000} runs" run_fuzzer || status=1
    phase "run all tests under ASan+UBSan" bash -c "cd build-asan && ctest --output-on-failure -j $jobs" || status=1
    wait "$tsan_pid" || status=1
    echo
    echo "==== ThreadSanitizer build and run ===="
    cat "$tsan_log"
    rm -f "$tsan_log"
    print_phases
    rm -f "$phase_file"
    exit $status ;;
  *)
    echo "usage: $0 run|test|deps" >&2; exit 2 ;;
esac
