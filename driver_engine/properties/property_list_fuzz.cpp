// Fuzz target: a property list as it comes from a container file, walked for a name and,
// when it is undamaged, changed. Every walk must stay inside the list, and every change
// must leave a list in which the name is found (set) or gone (delete), undamaged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver_engine/properties/property_list.h"

using namespace vesp::driver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t capacity = (data[0] & 1) ? kPropertyListMaxBytes : kPropertyAreaListBytes;
  const size_t nameLength = 1 + data[1] % 16;
  const size_t valueLength = data[2] * 8u;
  data += 3;
  size -= 3;
  if (size < nameLength) return 0;
  std::vector<uint8_t> name(data, data + nameLength);
  data += nameLength;
  size -= nameLength;
  // Exactly the capacity, so that the sanitizer sees every byte read past it.
  std::vector<uint8_t> list(capacity, 0);
  std::memcpy(list.data(), data, size < capacity ? size : capacity);

  PropertyWalk walk = WalkPropertyList(list.data(), capacity, name.data(), nameLength);
  if (walk.found && walk.entry.End() > capacity) abort();
  if (walk.damaged) return 0;

  std::vector<uint8_t> value(valueLength, 0x5A);
  const uint64_t used = UsedLengthAfterSet(walk, nameLength, valueLength);
  if (UsedLengthFits(used, capacity)) {
    std::vector<uint8_t> changed = list;
    SetPropertyInList(changed.data(), capacity, walk, name.data(), nameLength, value.data(),
                      valueLength);
    PropertyWalk after = WalkPropertyList(changed.data(), capacity, name.data(), nameLength);
    if (after.damaged || !after.found || after.used != used ||
        after.entry.valueLength != valueLength ||
        (valueLength > 0 &&
         std::memcmp(changed.data() + after.entry.ValueOffset(), value.data(), valueLength) != 0)) {
      abort();
    }
  }
  if (walk.found) {
    std::vector<uint8_t> removed = list;
    DeletePropertyFromList(removed.data(), capacity, walk);
    PropertyWalk after = WalkPropertyList(removed.data(), capacity, name.data(), nameLength);
    if (after.damaged) abort();
    // A later entry of the same name (lists from elsewhere may hold two) is found next.
    if (after.found && after.entry.offset < walk.entry.offset) abort();
  }
  return 0;
}
