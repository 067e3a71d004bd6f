// Entries whose names the rule for new names refuses, as other systems make them: a FAT
// image's root gets nul.txt and com1.log from mtools, and "trailing." and a"b as raw
// entries (mtools takes neither name: it drops the dot and refuses the quote). Never made
// through the engine's own creation.
#pragma once

#include <string>
#include <vector>

namespace vesp::fat_testing {

// The names as UTF-8.
const std::vector<std::string>& ForeignNames();
// What the file of that name holds.
std::string ForeignContent(const std::string& name);
// Adds every foreign name to the root of the image file; false when a tool failed.
bool PutForeignNames(const std::string& imagePath);

}  // namespace vesp::fat_testing
