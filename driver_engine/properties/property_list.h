// The list of named properties a container header carries, as bytes: reading it, finding
// a name in it, and changing it in place. Nothing here does I/O.
//
// Layout (all lengths big-endian 16-bit):
//   offset 0        used length U: the bytes the entries take from offset 2
//   offset 2        entries back to back: name length N, N name bytes, value length V,
//                   V value bytes
//   offset 2 + U    zeros up to the capacity (2048, or 11264 with the file-end extension)
// The list also ends at an entry whose name length is 0. Names match with the letters A to
// Z compared without regard to case.
//
// Every length comes from the file and is checked against the list before it is used: a
// list whose lengths leave it, that ends early on a zero name length, or that has bytes
// left over that make no entry is damaged. A damaged list is read up to its first damage
// and never changed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesp::driver {

inline constexpr size_t kPropertyAreaListBytes = 2048;
inline constexpr size_t kPropertyExtensionBytes = 9216;
inline constexpr size_t kPropertyListMaxBytes = kPropertyAreaListBytes + kPropertyExtensionBytes;
inline constexpr size_t kPropertyListHead = 2;
inline constexpr size_t kPropertyEntryOverhead = 4;  // the two length fields

struct PropertyEntry {
  size_t offset = 0;  // of its name length field, from the list start
  size_t nameLength = 0;
  size_t valueLength = 0;
  size_t ValueOffset() const { return offset + kPropertyEntryOverhead + nameLength; }
  size_t End() const { return ValueOffset() + valueLength; }
};

struct PropertyWalk {
  size_t used = 0;  // U as stored
  bool damaged = false;
  bool found = false;
  PropertyEntry entry;  // the first entry of the name, when found
};

bool PropertyNamesMatch(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);

// Walks the whole list (capacity bytes) for the name and checks every length on the way.
PropertyWalk WalkPropertyList(const uint8_t* list, size_t capacity, const uint8_t* name,
                              size_t nameLength);

// The used length after setting the name to a value of valueLength bytes, in 64 bits so
// that no caller-given length can wrap it.
uint64_t UsedLengthAfterSet(const PropertyWalk& walk, size_t nameLength, uint64_t valueLength);

// True when the new used length leaves room for the head within the capacity.
inline bool UsedLengthFits(uint64_t used, size_t capacity) {
  return used + kPropertyListHead <= capacity;
}

// Sets the name to the value in place: a found entry keeps its place and the later entries
// move; an absent name is appended. The walk must be of this list, undamaged, and the new
// used length must fit (UsedLengthAfterSet, UsedLengthFits). Bytes after the entries
// become zero.
void SetPropertyInList(uint8_t* list, size_t capacity, const PropertyWalk& walk,
                       const uint8_t* name, size_t nameLength, const uint8_t* value,
                       size_t valueLength);

// Removes the found entry of an undamaged walk; the later entries move up.
void DeletePropertyFromList(uint8_t* list, size_t capacity, const PropertyWalk& walk);

}  // namespace vesp::driver
