// Seams for the random pool's tests: replace the kernel's generator to make it fail, and
// poll on demand. Not for product code.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vesp::crypto::testing {

using KernelRandomFunction = ssize_t (*)(void* buffer, size_t length, unsigned flags);

// nullptr restores getrandom.
void SetKernelRandomForTesting(KernelRandomFunction function);

// How many times the pool has been mixed since it started.
unsigned long RandomPoolMixCountForTesting();

}  // namespace vesp::crypto::testing
