// The mount table's lines as the file-system table and the unmount's count of layers read
// them: any text must parse or be refused without reading past it.
//
// What it reaches: ParseMountInfoLine (fields, the device number, the optional fields up
// to "-", the octal escapes of paths and types), MountTypeOfDevice and MountCountIn over
// every line of the input, the count asked for the mount point of the input's first line.
//
// Line coverage (llvm-cov, the fuzz flavour with coverage, 30 s): before, with no seeds,
// 78 of 80 lines of the table's parser and 0 of the 26 of a second parser the unmount kept
// for its count of layers (fuse_unmount.cpp); that count now goes through the same
// parser, and the target with its seeds reaches all 106 lines of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver_engine/system/file_system_kind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view first = text.substr(0, text.find('\n'));
  std::string point = "/";
  if (auto entry = vesp::driver::ParseMountInfoLine(first)) {
    (void)vesp::driver::TraitsOfMountType(entry->type);
    point = entry->mountPoint;
  }
  (void)vesp::driver::MountTypeOfDevice(text, 0, 20);
  if (vesp::driver::MountCountIn(text, point) > static_cast<int>(size)) __builtin_trap();
  return 0;
}
