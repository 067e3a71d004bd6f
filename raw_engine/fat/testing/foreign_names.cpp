/*
 * Puts files into a FAT image's root whose names mtools refuses or alters, using mtools for the
 * names it accepts and FatEditor for the rest. For a raw name, mtools first copies the content
 * under a numbered carrier name. The image is then read into memory, the carrier's entry is marked
 * deleted, and a long-name set is written in the root's first never-used slot, pointing at the
 * same clusters and size. The image is written back after each file, so the next mtools run sees
 * it.
 */
#include "raw_engine/fat/testing/foreign_names.h"

#include <cstdint>
#include <fstream>

#include "raw_engine/fat/testing/fat_editor.h"
#include "raw_engine/fat/testing/fat_tools.h"

namespace vesp::fat_testing {

namespace {

// One foreign file: its UTF-8 name, plus, for raw entries, the 11 short-name bytes and the UTF-16
// long name.
struct Made {
  const char* name;
  const char* rawShortName;  // null: mtools makes the entry
  const char16_t* rawLongName;
};

constexpr Made kMade[] = {
    {"nul.txt", nullptr, nullptr},
    {"com1.log", nullptr, nullptr},
    {"trailing.", "TRAILING   ", u"trailing."},
    {"a\"b", "A_B~1      ", u"a\"b"},
};

}  // namespace

const std::vector<std::string>& ForeignNames() {
  // Built once, on the first call, in kMade's order.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const Made& made : kMade) all.push_back(made.name);
    return all;
  }();
  return names;
}

std::string ForeignContent(const std::string& name) { return "held by " + name + "\n"; }

bool PutForeignNames(const std::string& imagePath) {
  TempDir scratch;
  int carriers = 0;
  for (const Made& made : kMade) {
    const std::string local = scratch.File("content");
    std::ofstream(local, std::ios::binary | std::ios::trunc) << ForeignContent(made.name);
    if (made.rawShortName == nullptr) {
      if (!McopyIn(imagePath, local, std::string("/") + made.name)) return false;
      continue;
    }
    // mtools writes the data under a plain name; the entry is then replaced by one that
    // bears the foreign name and points at the same clusters.
    const std::string carrier = "CARRIER" + std::to_string(++carriers);
    if (!McopyIn(imagePath, local, "/" + carrier + ".TMP")) return false;
    std::vector<uint8_t> bytes = ReadWholeFile(imagePath);
    FatEditor edit(bytes);
    std::string carrier11 = carrier;
    carrier11.resize(8, ' ');
    carrier11 += "TMP";
    // The 11-byte form is the base padded with spaces to 8, then the extension: "CARRIER1TMP".
    const uint64_t entry = edit.FindEntry(carrier11);
    if (entry == 0) return false;
    const uint32_t cluster = edit.EntryCluster(entry);
    const uint32_t size = edit.EntrySize(entry);
    // Marking the entry deleted leaves its clusters allocated for the new entry, and FreeSlot
    // skips the slot because its first byte is not 0.
    bytes[entry] = 0xE5;
    const uint64_t slot = edit.FreeSlot();
    if (slot == 0) return false;
    edit.WriteLongNamedEntry(slot, made.rawLongName, made.rawShortName, 0x20, cluster, size);
    if (!WriteWholeFile(imagePath, bytes)) return false;
  }
  return true;
}

}  // namespace vesp::fat_testing
