#!/usr/bin/env bash
# Configures and builds one flavour of the tree: release (default), asan or fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
case "$flavour" in
  # The release flavour carries no debug information, which keeps a cold build short.
  release) cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
           cmake --build build ;;
  asan)    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESP_SANITIZE=ON -DVESP_BROWSER=OFF >/dev/null
           cmake --build build-asan ;;
  fuzz)    CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESP_FUZZ=ON >/dev/null
           cmake --build build-fuzz ;;
  *) echo "usage: $0 [release|asan|fuzz]" >&2; exit 2 ;;
esac
