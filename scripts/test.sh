#!/usr/bin/env bash
# Sets up the machine, builds every flavour and runs every test: the release build,
# the sanitizer build (tests labelled nosan are left out there) and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

bash scripts/build.sh release
# A user's stock clang build must at least configure (the precompiled headers once kept it
# from doing so); the release build above is the stock g++ one.
CC=clang CXX=clang++ cmake -S . -B build-clang-stock -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ctest --test-dir build --output-on-failure -j "$jobs"

bash scripts/build.sh asan
LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE nosan

bash scripts/build.sh fuzz
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz
