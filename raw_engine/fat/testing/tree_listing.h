// Listing a whole volume the way `mdir -/ -b` does ("::/path", folders ending in "/"),
// through our own folder reading, so tests can compare the two.
#pragma once

#include <string>
#include <vector>

#include "raw_engine/fat/fat_volume.h"

namespace vesp::fat_testing {

// Sorted paths of every entry in use below the root.
std::vector<std::string> ListTree(VespRawDetail::FatVolume& volume);
// Sorted paths that `mdir -/ -b` prints for the image file.
std::vector<std::string> MdirTree(const std::string& image);
// Reads a whole file through a file stream; false when it cannot be opened.
bool ReadFileThroughVolume(VespRawDetail::FatVolume& volume, const std::u16string& path,
                           std::vector<uint8_t>* out, uint32_t chunk = 4096);
// Creates (or truncates) a file and writes `bytes` in pieces of `chunk` bytes.
bool WriteFileThroughVolume(VespRawDetail::FatVolume& volume, const std::u16string& path,
                            const std::vector<uint8_t>& bytes, uint32_t chunk = 4096);
std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed);
std::string Utf8(const std::u16string& text);
std::u16string Utf16(const std::string& text);

}  // namespace vesp::fat_testing
