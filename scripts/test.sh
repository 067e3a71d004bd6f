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

# ctest in the build folder $1 with the options after it. A test program whose every case
# skipped shows as skipped; where /dev/fuse exists, one that mounts (label fuse) has to
# mount there, so its skipping fails the run.
RunTests() {
  local dir=$1 log skipped
  shift
  log="$dir/ctest-output.log"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" | tee "$log"
  [ -e /dev/fuse ] || return 0
  skipped=$(comm -12 <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log" | sort) \
    <(ctest --test-dir "$dir" -N -L fuse | sed -n 's/^ *Test *#[0-9]*: //p' | sort))
  if [ -n "$skipped" ]; then
    echo "/dev/fuse is here, yet these tests that mount skipped:" $skipped
    return 1
  fi
}

Timed build setup bash scripts/setup.sh

Timed build release bash scripts/build.sh release
# A user's stock clang build must at least configure (the precompiled headers once kept it
# from doing so); the release build above is the stock g++ one.
Timed build clang-stock \
  env CC=clang CXX=clang++ cmake -S . -B build-clang-stock -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
Timed test release RunTests build

Timed build asan bash scripts/build.sh asan
LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
  Timed test asan RunTests build-asan -LE nosan

Timed build fuzz bash scripts/build.sh fuzz
Timed test fuzz RunTests build-fuzz -L fuzz
