// The mount table's lines as the file-system table reads them: any text must parse or be
// refused without reading past it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver_engine/system/file_system_kind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto entry = vesp::driver::ParseMountInfoLine(text)) {
    (void)vesp::driver::TraitsOfMountType(entry->type);
  }
  (void)vesp::driver::MountTypeOfDevice(text, 0, 20);
  return 0;
}
