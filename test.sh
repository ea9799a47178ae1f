#!/usr/bin/env bash
# Sets up, builds and runs every test, as CI does. First the layer check (tools/check-layers):
# an include under src that the layer table of docs/ARCHITECTURE.md does not allow ends the run
# at once, with a line naming it. Then the layout check: clang-format --dry-run over every C++
# file under src, tests, bench and fuzz, so that a file laid out otherwise fails the run
# (build/format.log). Then four builds side by side, each with warnings as errors:
#   build/test     gcc with AddressSanitizer and UndefinedBehaviorSanitizer: every test but
#                  those labelled "memory";
#   build/tsan     clang with ThreadSanitizer: every test but those labelled "memory" or
#                  "fresh-build" (tests/CMakeLists.txt says why); it builds the benchmarks too,
#                  so that they keep building, but does not run them;
#   build/release  gcc in Release, with the benchmarks: the tests labelled "memory", which
#                  measure the built proxy's memory and so need a build without sanitizers. The
#                  README's own build of the proxy (Release, BUILD_TESTING=OFF) and bench/run's
#                  are this compiler with these flags, less the tests, so a GCC warning in either
#                  fails this build;
#   build/fuzz     clang with libFuzzer: each fuzz target for 30 seconds on its corpus, four at
#                  once, so that a reader made to crash is caught (fuzz/run).
# Each build's output goes to build/NAME.log and is shown once all have ended.
#
#     ./test.sh --repeat N
# builds the two sanitizer builds once and then runs their tests N times in a row, both builds
# side by side in each run, to find the tests that fail only now and then. Each run's output
# goes to build/NAME-run-K.log; each failure is printed with its run number as it comes, and
# all of them again at the end.
set -euo pipefail
cd "$(dirname "$0")"
repeat=0
if [ $# -gt 0 ]; then
  if [ $# -ne 2 ] || [ "$1" != --repeat ] || ! [ "$2" -gt 0 ] 2>/dev/null; then
    echo "usage: ./test.sh [--repeat N]" >&2
    exit 2
  fi
  repeat="$2"
fi
./setup.sh
tools/check-layers
jobs=$((($(nproc) + 1) / 2))

buildAsan() {
  cmake -S . -B build/test -DQUELVANE_SANITIZE=ON -DCMAKE_CXX_FLAGS=-Werror && cmake --build build/test -j"$jobs"
}
buildTsan() {
  cmake -S . -B build/tsan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUELVANE_TSAN=ON \
    -DQUELVANE_BENCH=ON -DCMAKE_CXX_FLAGS=-Werror &&
    cmake --build build/tsan -j"$jobs"
}
buildRelease() {
  # The README builds the proxy in this directory without the tests, so they are asked for here.
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DQUELVANE_BENCH=ON \
    -DCMAKE_CXX_FLAGS=-Werror &&
    cmake --build build/release -j"$jobs"
}
testAsan() { ctest --test-dir build/test --no-tests=error --output-on-failure -j"$jobs" -LE memory; }
testTsan() { ctest --test-dir build/tsan --no-tests=error --output-on-failure -j"$jobs" -LE 'memory|fresh-build'; }
testRelease() { ctest --test-dir build/release --no-tests=error --output-on-failure -j"$jobs" -L memory; }

checkFormat() {
  find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z |
    xargs -0 clang-format --dry-run --Werror
}

# Runs each "NAME=COMMAND" side by side, its output in build/NAME.log (LOG_SUFFIX after the
# name); gives the names of those that failed in `failed`.
sideBySide() {
  local pids=() names=() entry
  for entry in "$@"; do
    names+=("${entry%%=*}")
    ${entry#*=} >"build/${entry%%=*}${LOG_SUFFIX:-}.log" 2>&1 &
    pids+=($!)
  done
  failed=()
  local i
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed+=("${names[$i]}")
  done
}

mkdir -p build
if [ "$repeat" -gt 0 ]; then
  echo "Building build/test (gcc, ASan and UBSan) and build/tsan (clang, TSan) side by side"
  sideBySide test=buildAsan tsan=buildTsan
  if [ ${#failed[@]} -gt 0 ]; then
    for name in "${failed[@]}"; do cat "build/$name.log"; done
    echo "FAILED to build: ${failed[*]}"
    exit 1
  fi
  found=()
  for run in $(seq 1 "$repeat"); do
    # CTest lists the failed tests of its run as "NUMBER:NAME", and keeps the list of an earlier one.
    rm -f build/{test,tsan}/Testing/Temporary/LastTestsFailed.log
    LOG_SUFFIX="-run-$run" sideBySide test=testAsan tsan=testTsan
    for name in "${failed[@]}"; do
      list="build/$name/Testing/Temporary/LastTestsFailed.log"
      [ -f "$list" ] || echo "0:the test run itself" >"$list"
      while IFS=: read -r _ test; do
        found+=("run $run, build/$name: $test")
        echo "run $run, build/$name: $test (build/$name-run-$run.log)"
      done <"$list"
    done
    echo "run $run of $repeat done"
  done
  if [ ${#found[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${found[@]}"
    exit 1
  fi
  echo "All $repeat runs passed"
  exit 0
fi

format=()
checkFormat >build/format.log 2>&1 || format=(format)
echo "Building and testing side by side: build/test.log (gcc, ASan and UBSan), build/tsan.log (clang, TSan)," \
  "build/release.log (gcc, Release), build/fuzz.log (clang, libFuzzer)"
asanAll() { buildAsan && testAsan; }
tsanAll() { buildTsan && testTsan; }
releaseAll() { buildRelease && testRelease; }
fuzzAll() { fuzz/run --time 30 --jobs 4; }
sideBySide tsan=tsanAll release=releaseAll fuzz=fuzzAll test=asanAll
failed=("${format[@]}" "${failed[@]}")
cat build/format.log build/tsan.log build/release.log build/fuzz.log build/test.log
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]} (see build/NAME.log)"
  exit 1
fi
