// Small helpers the export tests share: text conversion for checks, and complete listings
// through the find functions with a bound on the number of steps.
#pragma once

#include "raw_engine/include/TWLRawEngine.h"

#include <set>
#include <string>
#include <vector>

namespace vesp::testing {

// UTF-16 field or string to UTF-8 (test-side; enough for checks).
std::string Utf8(const char16_t* text);
std::string Utf8(const std::u16string& text);
std::u16string Utf16(const std::string& text);
// A UTF-16 field of the packed find record, as UTF-8.
std::string FieldUtf8(const void* field);

struct Found {
  std::string folder;  // UTF-8, backslashes
  std::string name;    // display name, UTF-8
  std::string shortName;
  TWLFindData record;
  std::string Path() const { return folder.empty() ? name : folder + "\\" + name; }
};

// Every match of a search, at most `limit` steps.
std::vector<Found> FindAll(TWLVolumeHandle volume, const std::string& folder,
                           const std::string& mask, bool recurse, size_t limit = 100000);
std::set<std::string> Names(const std::vector<Found>& found);
std::set<std::string> Paths(const std::vector<Found>& found);

// What `mdir -b -/` of the image lists below a folder, as engine paths (no trailing
// slash), relative to the root.
std::set<std::string> ToolPaths(const std::string& imagePath);

// mdir's count of free bytes for the image.
uint64_t ToolFreeBytes(const std::string& imagePath);

}  // namespace vesp::testing
