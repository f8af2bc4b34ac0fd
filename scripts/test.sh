#!/usr/bin/env bash
# The project's test command: set-up, build, every test; then a second build
# under AddressSanitizer + UndefinedBehaviorSanitizer running the unit tests;
# a third under ThreadSanitizer running the unit tests and one end-to-end
# transfer; then the fuzz targets for a fixed number of runs. Non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh

echo "== module layers and include loops"
scripts/check_layers.py

echo "== release build and all tests"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

echo "== sanitizer build (ASan + UBSan), unit tests"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DBF_SANITIZE=ON -DBF_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" -L unit

echo "== ThreadSanitizer build (gcc), unit tests and one end-to-end transfer"
# gcc, not clang: clang 14's TSan runtime hangs at start-up under the
# scenarios' LD_PRELOAD of libfaketime (its allocator asks libfaketime for the
# time while libfaketime is still initialising). Every report goes to a file
# under tsan-reports: a process that ends through _exit keeps its status, so
# the files are what fails this stage. Thread leaks are not reported: a process
# ended by end_process_now leaves its threads unjoined on purpose; scripts/tsan.supp says what else
# is not reported and why. setarch -R: TSan's fixed memory layout
# does not fit every address-space randomisation a kernel may be set to.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBF_TSAN=ON -DBF_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs"
tsan_reports=$PWD/build/tsan/tsan-reports
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
TSAN_OPTIONS="halt_on_error=0 report_thread_leaks=0 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp log_path=$tsan_reports/report" \
  setarch "$(uname -m)" -R \
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L unit
TSAN_OPTIONS="halt_on_error=0 report_thread_leaks=0 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp log_path=$tsan_reports/report" \
  setarch "$(uname -m)" -R \
  ctest --test-dir build/tsan --output-on-failure -R '^e2e_suite_full$'
if compgen -G "$tsan_reports/report*" >/dev/null; then
  cat "$tsan_reports"/report* >&2
  echo "ThreadSanitizer reported the above" >&2
  exit 1
fi

echo "== fuzz targets (clang, libFuzzer, ASan + UBSan)"
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DBF_FUZZ=ON -DBF_TESTS=OFF -DBF_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j"$jobs"
scripts/fuzz.sh build/fuzz

echo "test.sh: all passed"
