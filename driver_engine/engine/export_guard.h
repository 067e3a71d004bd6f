// Every export runs its body through RunGuarded, so that no exception (a failed
// allocation included) ever crosses the library boundary.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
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

// The shape of the exports that each run one step on one operation object: the object is
// made (noObject when it cannot be, or is not valid), open(object) names its target (the
// object's own status when that fails), and step(object) answers for the export.
template <typename Operation, typename Open, typename Step>
int32_t RunOnOneObject(int32_t failure, int32_t noMemory, int32_t noObject, Open&& open,
                       Step&& step) noexcept {
  return RunGuarded<int32_t>(failure, noMemory, [&]() -> int32_t {
    std::unique_ptr<Operation> object(new (std::nothrow) Operation());
    if (!object || !object->valid()) return noObject;
    if (open(*object) != 0) return object->status();
    return step(*object);
  });
}

}  // namespace vesp::driver
