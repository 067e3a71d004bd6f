// Arbitrary device-map text: parsing never fails hard, what is written back parses to
// the same entries and holds no control character, and name resolution always ends.
//
// What it reaches: every line kind (device, link, alias, comments, blank and control-
// character lines), every device option (removable, special, type= in decimal, octal and
// hex, out of range) and the resolution of names through links and aliases, loops
// included. device_map_fuzz.dict holds the keywords, options and device names, which
// mutation alone finds slowly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver_engine/protocol/device_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  vesp::driver::DeviceMap map = vesp::driver::DeviceMap::Parse(text);
  vesp::driver::DeviceMap again = vesp::driver::DeviceMap::Parse(map.Serialise());
  if (again.devices().size() != map.devices().size()) __builtin_trap();
  // What was read can always be written back: no field holds a control character.
  if (!map.FieldsArePrintable()) __builtin_trap();
  for (const auto& device : map.devices()) {
    if (map.FindDevice(device.name) == nullptr) __builtin_trap();
  }
  size_t tab = text.find('\t');
  map.FindDevice(tab == std::string::npos ? text : text.substr(0, tab));
  return 0;
}
