#!/usr/bin/env bash
# The whole test suite: the C++ engine tests (plain and under AddressSanitizer
# and UBSan), then the Python tests against the installed package and a module
# built over the empty placeholder archive.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}

echo "== C++ tests"
cmake -S . -B build/tests -G Ninja -DTESSARIK_BUILD_TESTS=ON >/dev/null
cmake --build build/tests -j "$jobs"
(cd build/tests && ctest --output-on-failure)

echo "== C++ tests under AddressSanitizer and UBSan"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARIK_SANITIZE=ON \
  -DTESSARIK_BUILD_TESTS=ON -DTESSARIK_BUILD_MODULE=OFF >/dev/null
cmake --build build/asan -j "$jobs" --target tessarik_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 build/asan/tessarik_tests

echo "== Python package"
python3 -m pip install -q --no-build-isolation ".[test]"

echo "== Python tests"
# Run from outside the source tree so the installed package is what is tested.
cd /tmp
TESSARIK_SOURCE="$root" \
TESSARIK_PLACEHOLDER_MODULE_DIR="$root/build/tests/placeholder" \
TESSARIK_COVER_TOOL="$root/build/tests/tessarik_cover" \
  python3 -m pytest -q "$root/tests/python" "$@"
