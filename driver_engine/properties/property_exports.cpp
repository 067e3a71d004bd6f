// The named-property and contents-block exports: each opens one PropertyStore, runs one
// step and answers its status. A store that cannot be made answers 2.
#include <memory>
#include <new>

#include "driver_engine/engine/export_guard.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/properties/property_store.h"

namespace {

using vesp::driver::PropertyStore;

// Makes one PropertyStore through RunOnOneObject, opens it on the path and container offset, then
// hands it to the step. Every step method first answers a non-OK status left by Open, so a failed
// Open is what the export returns.
template <typename Step>
int32_t RunPropertyStep(const char* path, uint32_t offsetLow, uint32_t offsetHigh, Step&& step) {
  return vesp::driver::RunOnOneObject<PropertyStore>(
      TWL_STATUS_NO_MEMORY, TWL_STATUS_NO_MEMORY, TWL_STATUS_NO_MEMORY,
      [&](PropertyStore& store) { return store.Open(path, offsetLow, offsetHigh); }, step);
}

}  // namespace

extern "C" {

// The container starts offsetHigh << 32 | offsetLow bytes into the path. *size carries the
// buffer's capacity in and the value's length out; the length is written even when the buffer is
// too small.
int32_t TWLGetNamedPropertyWithOffset(const char* path, const char* name, void* value,
                                      int32_t* size, uint32_t offsetLow, uint32_t offsetHigh) {
  return RunPropertyStep(path, offsetLow, offsetHigh, [&](PropertyStore& store) {
    return store.GetProperty(name, value, size);
  });
}

// Offset 0 puts the container header at the very start of the file or device.
int32_t TWLGetNamedProperty(const char* path, const char* name, void* value, int32_t* size) {
  return TWLGetNamedPropertyWithOffset(path, name, value, size, 0, 0);
}

// *size is read as an unsigned 32-bit length, so a negative size becomes a huge one that never
// fits. On a full list *size is rewritten.
int32_t TWLSetNamedPropertyWithOffset(const char* path, const char* name, const void* value,
                                      int32_t* size, uint32_t offsetLow, uint32_t offsetHigh) {
  return RunPropertyStep(path, offsetLow, offsetHigh, [&](PropertyStore& store) {
    return store.SetProperty(name, value, size);
  });
}

int32_t TWLSetNamedProperty(const char* path, const char* name, const void* value, int32_t* size) {
  return TWLSetNamedPropertyWithOffset(path, name, value, size, 0, 0);
}

int32_t TWLDeleteNamedPropertyWithOffset(const char* path, const char* name, uint32_t offsetLow,
                                         uint32_t offsetHigh) {
  return RunPropertyStep(path, offsetLow, offsetHigh,
                         [&](PropertyStore& store) { return store.DeleteProperty(name); });
}

int32_t TWLDeleteNamedProperty(const char* path, const char* name) {
  return TWLDeleteNamedPropertyWithOffset(path, name, 0, 0);
}

// Zeros the whole area list and, when present, the whole file-end extension without walking them,
// so a damaged list can still be cleared.
int32_t TWLClearAllNamedPropertiesWithOffset(const char* path, uint32_t offsetLow,
                                             uint32_t offsetHigh) {
  return RunPropertyStep(path, offsetLow, offsetHigh,
                         [&](PropertyStore& store) { return store.ClearProperties(); });
}

int32_t TWLClearAllNamedProperties(const char* path) {
  return TWLClearAllNamedPropertiesWithOffset(path, 0, 0);
}

// blockNumber is 1 to 4 and size is 1 to 512. The first size bytes of that 512-byte block of the
// header area are copied out.
int32_t TWLGetContainerContentsWithOffset(const char* path, void* buffer, int32_t size,
                                          int32_t blockNumber, uint32_t offsetLow,
                                          uint32_t offsetHigh) {
  return RunPropertyStep(path, offsetLow, offsetHigh, [&](PropertyStore& store) {
    return store.GetContentsBlock(buffer, size, blockNumber);
  });
}

int32_t TWLGetContainerContents(const char* path, void* buffer, int32_t size, int32_t blockNumber) {
  return TWLGetContainerContentsWithOffset(path, buffer, size, blockNumber, 0, 0);
}

int32_t TWLSetContainerContentsWithOffset(const char* path, const void* buffer, int32_t size,
                                          int32_t blockNumber, uint32_t offsetLow,
                                          uint32_t offsetHigh) {
  return RunPropertyStep(path, offsetLow, offsetHigh, [&](PropertyStore& store) {
    return store.SetContentsBlock(buffer, size, blockNumber);
  });
}

int32_t TWLSetContainerContents(const char* path, const void* buffer, int32_t size,
                                int32_t blockNumber) {
  return TWLSetContainerContentsWithOffset(path, buffer, size, blockNumber, 0, 0);
}

}  // extern "C"
