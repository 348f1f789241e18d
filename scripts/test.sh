#!/usr/bin/env bash
# Installs dependencies, builds and runs the whole suite; then again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded runtime
# suites under ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/install-deps.sh

# Release is what a packager builds; it must compile warning-free and pass like the others.
echo "== build (Release)"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$jobs"
echo "== tests"
(cd build-release && ctest --output-on-failure -j "$jobs")

echo "== build (ASan + UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVRO_SANITIZE=ON -DTAVRO_BUILD_GTK=OFF \
  -DTAVRO_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
echo "== tests (ASan + UBSan)"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -LE e2e)

if [ -d "$root/tests/runtime" ] && ls "$root"/tests/runtime/*_test.cpp >/dev/null 2>&1; then
  echo "== build (TSan)"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTAVRO_TSAN=ON -DTAVRO_BUILD_GTK=OFF \
    -DTAVRO_BUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target runtime_tests
  echo "== tests (TSan, runtime)"
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" -L runtime_tests)
fi
echo "== all suites passed"
