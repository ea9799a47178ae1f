#!/usr/bin/env bash
# Sets up, builds and runs every test, as CI does, in four builds side by side:
#   build/test     gcc with AddressSanitizer and UndefinedBehaviorSanitizer: every test but
#                  those labelled "memory";
#   build/tsan     clang with ThreadSanitizer and warnings as errors: the tests labelled
#                  "concurrency" (tests/CMakeLists.txt says which); it builds the benchmarks
#                  too, so that they keep building, but does not run them;
#   build/release  gcc in Release, as the README builds the proxy, with warnings as errors:
#                  the tests labelled "memory", which measure the built proxy's memory and
#                  so need a build without sanitizers;
#   build/fuzz     clang with libFuzzer: each fuzz target for 30 seconds on its corpus, four at
#                  once, so that a reader made to crash is caught (fuzz/run).
# Each build's output goes to build/NAME.log and is shown once all have ended.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
jobs=$((($(nproc) + 1) / 2))

gccAsan() {
  cmake -S . -B build/test -DQUELVANE_SANITIZE=ON &&
    cmake --build build/test -j"$jobs" &&
    ctest --test-dir build/test --output-on-failure -j"$jobs" -LE memory
}

clangTsan() {
  cmake -S . -B build/tsan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUELVANE_TSAN=ON \
    -DQUELVANE_BENCH=ON -DCMAKE_CXX_FLAGS=-Werror &&
    cmake --build build/tsan -j"$jobs" &&
    ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L concurrency
}

gccRelease() {
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror &&
    cmake --build build/release -j"$jobs" &&
    ctest --test-dir build/release --output-on-failure -j"$jobs" -L memory
}

mkdir -p build
echo "Building and testing side by side: build/test.log (gcc, ASan and UBSan), build/tsan.log (clang, TSan)," \
  "build/release.log (gcc, Release), build/fuzz.log (clang, libFuzzer)"
gccAsan >build/test.log 2>&1 &
asan=$!
clangTsan >build/tsan.log 2>&1 &
tsan=$!
gccRelease >build/release.log 2>&1 &
release=$!
fuzz/run --time 30 --jobs 4 >build/fuzz.log 2>&1 &
fuzz=$!
failed=()
wait "$tsan" || failed+=(tsan)
wait "$release" || failed+=(release)
wait "$fuzz" || failed+=(fuzz)
wait "$asan" || failed+=(test)
cat build/tsan.log build/release.log build/fuzz.log build/test.log
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]} (see build/NAME.log)"
  exit 1
fi
