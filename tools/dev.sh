#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One entry point for a fresh Debian 12 machine:
#   tools/dev.sh run    install what is missing, build, start the tool
#   tools/dev.sh test   install what is missing, build with sanitizers, run the whole test suite
#   tools/dev.sh deps   only install the Debian packages
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# What building needs (every configuration, tests and the collection included), and what running the
# tests needs; a test build's configuration stops when a tool of the second set is missing.
build_packages=(
  build-essential cmake ninja-build pkg-config clang lld libclang-rt-14-dev
  libgtk-3-dev libglib2.0-dev libglib2.0-dev-bin libcairo2-dev libpango1.0-dev libfontconfig-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev
  nlohmann-json3-dev libcli11-dev libcsv-dev help2man groff-base python3
  libsoup-3.0-dev libjson-glib-dev libx11-dev ansible-core libmicrohttpd-dev gettext po4a librapidcheck-dev
  libsqlite3-dev
)
run_packages=(fonts-noto-cjk)
test_packages=(
  bash-completion
  xvfb xauth x11-utils xdotool dbus dbus-x11 at-spi2-core python3-pyatspi python3-gi gir1.2-gtk-3.0
  iproute2 util-linux imagemagick desktop-file-utils poppler-utils
  chromium chromium-driver python3-selenium
  openssh-server lintian
  ansible-lint pylint pycodestyle yamllint python3-voluptuous python3-venv python3-packaging python3-yaml
  prometheus systemd strace locales man-db unicode-data
)

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

apt_updated=""
install_packages() { # install_packages <package...>: only those missing; apt's output kept in a log
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  local log
  log=$(mktemp)
  if ! { [ -n "$apt_updated" ] || as_root apt-get update -qq; } >"$log" 2>&1 ||
     ! as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
         "${missing[@]}" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    rm -f "$log"
    return 1
  fi
  apt_updated=1
  rm -f "$log"
}

install_deps() {
  install_packages "${build_packages[@]}" "${run_packages[@]}" "${test_packages[@]}"
}

# TORVEXA_JOBS: how many compile and test jobs to run at once (default: the cores this process may use).
jobs=${TORVEXA_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Tests at once: most of them wait on the network, a window or a time-out, not on a core, so twice as
# many as cores and never fewer than eight (on two loaded cores, four at once took 1.6 times as long).
test_jobs=$((jobs * 2 < 8 ? 8 : jobs * 2))
threaded_test_jobs=$((jobs < 4 ? 4 : jobs))
# Compile jobs: never fewer than six, so that a build on a small machine busy with other work
# keeps its share of the cores (each job is one of the processes the scheduler shares them among).
build_jobs=$((jobs < 6 ? 6 : jobs))

build() { # build <dir> [cmake options...] [-- build options...]
  local dir=$1; shift
  local configure=() extra=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do configure+=("$1"); shift; done
  [ $# -gt 0 ] && { shift; extra=("$@"); }
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" >/dev/null
  cmake --build "$dir" -j "$build_jobs" "${extra[@]}"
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
  echo "Time per phase (those marked beside run at the same time as the one after them):"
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

# Sanitizer builds are for finding faults: clang (which compiles them in about two thirds of gcc's
# time), each folder's sources compiled together (unity build; each header parsed once per folder) and
# linked by lld.
sanitizer_build() { # sanitizer_build <dir> address|thread [cmake options...] [-- build options...]
  local dir=$1 kind=$2; shift 2
  CC=clang CXX=clang++ build "$dir" -DTORVEXA_SANITIZE="$kind" -DTORVEXA_BUILD_BENCH=OFF \
      -DCMAKE_UNITY_BUILD=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld "$@"
}

# The packages as they are shipped: a plain Release build (Debian's hardening flags in full, which
# the sanitizer trees leave fortify out of) of what they hold, and their test, lintian's say included.
# The compiler a package is built with, with each folder's sources compiled together and no debug
# information: under half the compile time of a build with it.
run_package_phases() {
  phase "build the packages' programs, plain (beside)" build build-pkg -DCMAKE_BUILD_TYPE=Release \
      -DTORVEXA_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON -- --target torvexa_packaged || return 1
  phase "test the plain build's packages (beside)" bash -c "cd build-pkg && ctest -L packaging --output-on-failure"
}

run_fuzzer_phases() {
  CC=clang CXX=clang++ phase "build fuzzer (beside)" build build-fuzz -DTORVEXA_FUZZ=ON -DTORVEXA_BUILD_BENCH=OFF \
      -DCMAKE_UNITY_BUILD=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -- --target datagram_fuzzer || return 1
  phase "fuzz ${TORVEXA_FUZZ_RUNS:-300000} runs (beside)" run_fuzzer
}

case "${1:-}" in
  deps)
    install_deps ;;
  run)
    install_packages "${build_packages[@]}" "${run_packages[@]}"
    build build -DTORVEXA_BUILD_TESTS=OFF -DTORVEXA_BUILD_BENCH=OFF
    exec ./build/torvexa-id_reader ;;
  test)
    SECONDS=0
    phase_file=$(mktemp)
    status=0
    # Every package first: configuring a test build stops when a tool the tests run is missing, so
    # none can drop out unseen (with everything installed this takes a fraction of a second).
    phase "install missing packages to build and test" install_packages "${build_packages[@]}" "${run_packages[@]}" \
        "${test_packages[@]}" || exit 1
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    # The whole suite under ASan+UBSan; under TSan what the threaded tests run; the datagram fuzzer
    # (clang's libFuzzer) for a fixed number of executions from the kept corpus. The TSan build, the
    # smaller, goes first; its tests, which mostly wait on the network and timers, run beside the ASan
    # build, and the fuzzer and the plain build of the packages beside the ASan suite.
    phase "build TSan (threaded tests only)" sanitizer_build build-tsan thread -- --target torvexa_threaded_tests ||
        status=1
    [ $status = 0 ] || { print_phases; exit 1; }
    tsan_log=$(mktemp)
    phase "run threaded tests under TSan (beside)" \
        bash -c "cd build-tsan && ctest -L threaded --output-on-failure -j $threaded_test_jobs" >"$tsan_log" 2>&1 &
    tsan_pid=$!
    phase "build ASan+UBSan (everything)" sanitizer_build build-asan address || status=1
    fuzz_log=$(mktemp)
    run_fuzzer_phases >"$fuzz_log" 2>&1 &
    fuzz_pid=$!
    package_log=$(mktemp)
    run_package_phases >"$package_log" 2>&1 &
    package_pid=$!
    if [ $status = 0 ]; then
      phase "run all tests under ASan+UBSan" bash -c "cd build-asan && ctest --output-on-failure -j $test_jobs" ||
          status=1
    fi
    wait "$fuzz_pid" || status=1
    wait "$package_pid" || status=1
    wait "$tsan_pid" || status=1
    echo
    echo "==== Fuzzer ===="
    cat "$fuzz_log"
    echo
    echo "==== Packages of the plain build ===="
    cat "$package_log"
    echo
    echo "==== ThreadSanitizer run ===="
    cat "$tsan_log"
    rm -f "$tsan_log" "$fuzz_log" "$package_log"
    print_phases
    rm -f "$phase_file"
    exit $status ;;
  *)
    echo "usage: $0 run|test|deps" >&2; exit 2 ;;
esac
