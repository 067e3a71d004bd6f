/*
 * Reads, searches and edits the property list bytes laid out in property_list.h. WalkPropertyList
 * is the one reader: it checks each length against the used length and the capacity and records
 * the first entry of the name. The edit functions trust that walk and check nothing themselves.
 * Each edit moves the later entries with memmove and rewrites length fields, then Seal zeros
 * everything after the entries and stores the new used length.
 */
#include "driver_engine/properties/property_list.h"

#include <cstring>

#include "platform/byte_order.h"

namespace vesp::driver {
namespace {

// Folds only ASCII a to z, 32 below: 'e' becomes 'E', and a byte such as 0xE4 stays as it is.
uint8_t FoldLetter(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

// Keeps the low 16 bits only; callers pass lengths already checked against a capacity of at most
// 11264.
void StoreLength(uint8_t* at, size_t length) {
  platform::StoreBe16(at, static_cast<uint16_t>(length));
}

// Zeros after the entries and the new used length.
void Seal(uint8_t* list, size_t capacity, size_t used) {
  // With capacity 2048 and used 8, the entries end at 10 and bytes 10 to 2047 become zero.
  const size_t end = kPropertyListHead + used;
  std::memset(list + end, 0, capacity - end);
  StoreLength(list, used);
}

}  // namespace

bool PropertyNamesMatch(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
  if (aLength != bLength) return false;
  for (size_t i = 0; i < aLength; ++i) {
    if (FoldLetter(a[i]) != FoldLetter(b[i])) return false;
  }
  return true;
}

PropertyWalk WalkPropertyList(const uint8_t* list, size_t capacity, const uint8_t* name,
                              size_t nameLength) {
  PropertyWalk walk;
  if (capacity < kPropertyListHead) {
    walk.damaged = true;
    return walk;
  }
  walk.used = platform::LoadBe16(list);
  if (walk.used == 0) return walk;
  const size_t end = kPropertyListHead + walk.used;
  // A used length past the capacity is damage; what lies inside the capacity is still read.
  size_t bound = end;
  if (end > capacity) {
    walk.damaged = true;
    bound = capacity;
  }
  size_t at = kPropertyListHead;
  bool endedOnZeroName = false;
  // Each step moves at least five bytes forward, so the walk ends within capacity / 5 steps.
  while (at + 2 < walk.used) {
    if (at + 2 > bound) {
      walk.damaged = true;
      break;
    }
    const size_t nameBytes = platform::LoadBe16(list + at);
    if (nameBytes == 0) {
      // Entries set after this one could never be found again.
      endedOnZeroName = true;
      walk.damaged = true;
      break;
    }
    // The name and both length fields must lie inside the bound before the value length is loaded,
    // so that load stays within the list.
    if (at + kPropertyEntryOverhead + nameBytes > bound) {
      walk.damaged = true;
      break;
    }
    PropertyEntry entry;
    entry.offset = at;
    entry.nameLength = nameBytes;
    entry.valueLength = platform::LoadBe16(list + at + 2 + nameBytes);
    if (entry.End() > bound) {
      walk.damaged = true;
      break;
    }
    // Only the first match is kept, but the walk goes on so that the rest of the list is still
    // checked.
    if (!walk.found && name != nullptr &&
        PropertyNamesMatch(list + at + 2, nameBytes, name, nameLength)) {
      walk.found = true;
      walk.entry = entry;
    }
    at = entry.End();
  }
  // Bytes inside the used length that make no entry would swallow an appended one.
  if (!walk.damaged && !endedOnZeroName && at != end) walk.damaged = true;
  return walk;
}

uint64_t UsedLengthAfterSet(const PropertyWalk& walk, size_t nameLength, uint64_t valueLength) {
  // Replacing keeps the name and changes only the value: a used length of 8 with value "abc" set
  // to "x" gives 8 - 3 + 1 = 6.
  if (walk.found) return uint64_t{walk.used} - walk.entry.valueLength + valueLength;
  return uint64_t{walk.used} + kPropertyEntryOverhead + nameLength + valueLength;
}

void SetPropertyInList(uint8_t* list, size_t capacity, const PropertyWalk& walk,
                       const uint8_t* name, size_t nameLength, const uint8_t* value,
                       size_t valueLength) {
  const size_t end = kPropertyListHead + walk.used;
  const size_t used = static_cast<size_t>(UsedLengthAfterSet(walk, nameLength, valueLength));
  if (walk.found) {
    const PropertyEntry& entry = walk.entry;
    const size_t newTail = entry.ValueOffset() + valueLength;
    // The tail moves before the new value is written, so a longer value never overwrites entries
    // that have not moved yet. memmove allows the overlap in either direction.
    std::memmove(list + newTail, list + entry.End(), end - entry.End());
    StoreLength(list + entry.offset + 2 + entry.nameLength, valueLength);
    if (valueLength > 0) std::memcpy(list + entry.ValueOffset(), value, valueLength);
  } else {
    uint8_t* at = list + end;
    StoreLength(at, nameLength);
    std::memcpy(at + 2, name, nameLength);
    StoreLength(at + 2 + nameLength, valueLength);
    if (valueLength > 0) std::memcpy(at + kPropertyEntryOverhead + nameLength, value, valueLength);
  }
  Seal(list, capacity, used);
}

void DeletePropertyFromList(uint8_t* list, size_t capacity, const PropertyWalk& walk) {
  const size_t end = kPropertyListHead + walk.used;
  const PropertyEntry& entry = walk.entry;
  std::memmove(list + entry.offset, list + entry.End(), end - entry.End());
  // The used length shrinks by the entry's full size, 4 + N + V.
  Seal(list, capacity, walk.used - (entry.End() - entry.offset));
}

}  // namespace vesp::driver
