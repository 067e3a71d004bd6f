// Folders as big as FAT lets a folder be, made in an image directly (no entry created one
// by one): for tests of what a folder at its largest size does with new entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesp::fat_testing {

// `format` (with one %d) filled with `i`, as UTF-16.
std::u16string Numbered(const char* format, int i);
// A name of 255 characters: 20 long-name slots and its short entry.
std::u16string LongestName(int i);

// A FAT32 volume of the fewest clusters FAT32 has (one sector each) whose root holds the
// folder "sub" and whose root and "sub" both hold 65,536 slots, every one an entry's: in
// each folder's first cluster 8.3 names ("LASTnnnn.DAT"), in the clusters added the
// longest names. With `deleted`, every one of those entries is deleted, as a delete leaves
// it: each folder's end has reached the limit and the folder holds nothing but "sub".
struct FullFolders {
  std::vector<uint8_t> image;
  std::vector<std::u16string> rootNames;  // in use: "sub" and, unless deleted, the rest
  std::vector<std::u16string> subNames;
};
FullFolders MakeFullFolders(bool deleted);

}  // namespace vesp::fat_testing
