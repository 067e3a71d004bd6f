#!/usr/bin/env bash
# Configures and builds one flavour of the tree: release (default), asan or fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
case "$flavour" in
  # The release flavour is the stock Release configuration (-O3, no debug information)
  # with warnings as errors, so a user's plain Release build is known to build.
  release) cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESP_WERROR=ON >/dev/null
           cmake --build build ;;
  # A sanitizer or fuzz report needs files and lines, not variables: line tables cost far
  # less to build than full debug information.
  asan)    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESP_WERROR=ON -DVESP_SANITIZE=ON \
             -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 >/dev/null
           cmake --build build-asan ;;
  fuzz)    CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESP_WERROR=ON -DVESP_FUZZ=ON \
             "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
             "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" >/dev/null
           # Its ctest runs only the fuzz targets; `cmake --build build-fuzz` still builds all.
           cmake --build build-fuzz --target vesp_fuzz_targets ;;
  *) echo "usage: $0 [release|asan|fuzz]" >&2; exit 2 ;;
esac
