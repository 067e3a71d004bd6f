// Every export runs its body through RunGuarded, so that no exception (a failed
// allocation included) ever crosses the library boundary.
#pragma once

#include <exception>
#include <new>

namespace vesp::driver {

// Runs body and answers its result; any exception answers failure instead.
template <typename Result, typename Body>
Result RunGuarded(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// As RunGuarded, but a failed allocation answers its own status (most exports answer
// 2 when their operation object cannot be made, some 90 or 0).
template <typename Result, typename Body>
Result RunGuarded(Result failure, Result noMemory, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return noMemory;
  } catch (...) {
    return failure;
  }
}

}  // namespace vesp::driver
