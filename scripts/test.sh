#!/usr/bin/env bash
# Sets up the machine, builds every flavour and runs every test: the release build,
# the sanitizer build (tests labelled nosan are left out there) and a short run of each fuzz target.
# As it ends (also when a step fails) it prints how long each flavour took to build and to test.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# One row per flavour: its name, then the seconds of its build and of its tests ("-" when
# the step has not run).
declare -A built tested
flavours=()
began=$SECONDS

Clock() {
  if [ "$1" = "-" ]; then echo "-"; else printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); fi
}

PrintTimes() {
  echo
  printf '%-12s %10s %10s\n' flavour build tests
  for f in "${flavours[@]}"; do
    printf '%-12s %10s %10s\n' "$f" "$(Clock "${built[$f]:--}")" "$(Clock "${tested[$f]:--}")"
  done
  printf '%-12s %10s\n' total "$(Clock $((SECONDS - began)))"
  echo "(setup installs the packages; clang-stock only configures)"
}
trap PrintTimes EXIT

# Timed flavour step: Timed build|test <flavour> <command> ...
Timed() {
  local kind=$1 flavour=$2 start=$SECONDS
  shift 2
  [[ " ${flavours[*]} " == *" $flavour "* ]] || flavours+=("$flavour")
  "$@"
  if [ "$kind" = build ]; then built[$flavour]=$((SECONDS - start)); else tested[$flavour]=$((SECONDS - start)); fi
}

Timed build setup bash scripts/setup.sh

Timed build release bash scripts/build.sh release
# A user's stock clang build must at least configure (the precompiled headers once kept it
# from doing so); the release build above is the stock g++ one.
Timed build clang-stock \
  env CC=clang CXX=clang++ cmake -S . -B build-clang-stock -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
Timed test release ctest --test-dir build --output-on-failure -j "$jobs"

Timed build asan bash scripts/build.sh asan
Timed test asan env LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE nosan

Timed build fuzz bash scripts/build.sh fuzz
Timed test fuzz ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz
