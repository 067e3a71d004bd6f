/*
 * These helpers convert between UTF-8 and UTF-16 for test checks, gather whole searches into Found
 * records, and read mtools listings. FindAll walks a search from TWLFindFirstExA through
 * TWLFindNext and always closes it. ToolPaths and ToolFreeBytes run mdir on an image and parse its
 * text output into engine-style paths and a byte count.
 */
#include "raw_engine/fsapi/testing/export_helpers.h"

#include "raw_engine/fat/testing/fat_tools.h"

#include <sstream>

namespace vesp::testing {

using vesp::fat_testing::RunTool;
using vesp::fat_testing::ToolResult;

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // Joins a high surrogate with the next unit. For example, 0xD83D 0xDE00 gives 0x10000 +
    // (0x3D<<10) + 0x200 = 0x1F600. A high surrogate in the last position is encoded on its own as
    // three bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string Utf8(const char16_t* text) { return Utf8(std::u16string(text)); }

std::string FieldUtf8(const void* field) {
  char16_t text[TWL_FIND_NAME_CHARS];
  TWLCopyFindText(text, field);
  return Utf8(text);
}

std::u16string Utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const uint8_t b = uint8_t(text[i]);
    uint32_t c;
    size_t n;
    // The lead byte gives the sequence length and its own payload bits. For "ß", C3 9F gives 0x03,
    // then (0x03<<6)|0x1F = 0xDF.
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else {
      c = b & 0x07;
      n = 4;
    }
    // Stops at the end of the text, so a cut-off sequence keeps only the bits it has. Since i += n
    // may pass the end, the outer loop then ends.
    for (size_t k = 1; k < n && i + k < text.size(); ++k)
      c = (c << 6) | (uint8_t(text[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

std::vector<Found> FindAll(TWLVolumeHandle volume, const std::string& folder,
                           const std::string& mask, bool recurse, size_t limit) {
  std::vector<Found> found;
  TWLFindData* find = TWLFindFirstExA(volume, folder.c_str(), mask.c_str(), recurse ? 1 : 0);
  if (find == nullptr) return found;
  // The limit bounds the walk in case a search never reports the end.
  for (size_t step = 0; step < limit && find->status == TWL_FIND_ENTRY; ++step) {
    Found f;
    f.folder = FieldUtf8(find->folder);
    f.name = FieldUtf8(find->displayName);
    f.shortName = find->shortName;
    f.record = *find;
    found.push_back(f);
    TWLFindNext(find);
  }
  TWLFindClose(find);
  return found;
}

std::set<std::string> Names(const std::vector<Found>& found) {
  std::set<std::string> names;
  for (const auto& f : found) names.insert(f.name);
  return names;
}

std::set<std::string> Paths(const std::vector<Found>& found) {
  std::set<std::string> paths;
  for (const auto& f : found) paths.insert(f.Path());
  return paths;
}

std::set<std::string> ToolPaths(const std::string& imagePath) {
  // -b gives bare paths and -/ recurses. Only lines starting with "::/" are paths.
  const ToolResult r = RunTool({"mdir", "-b", "-/", "-i", imagePath, "::/"});
  std::set<std::string> paths;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("::/", 0) != 0) continue;
    std::string p = line.substr(3);
    if (!p.empty() && p.back() == '/') p.pop_back();
    for (char& c : p)
      if (c == '/') c = '\\';
    // The root itself, "::/", becomes empty and is skipped, so an empty image gives an empty set.
    if (!p.empty()) paths.insert(p);
  }
  return paths;
}

uint64_t ToolFreeBytes(const std::string& imagePath) {
  const ToolResult r = RunTool({"mdir", "-a", "-i", imagePath, "::/"});
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find("bytes free");
    if (at == std::string::npos) continue;
    uint64_t value = 0;
    // All digits before "bytes free" are joined, ignoring separators. For example, "1 234 567
    // bytes free" gives 1234567. If no such line appears, UINT64_MAX is returned.
    for (size_t i = 0; i < at; ++i)
      if (line[i] >= '0' && line[i] <= '9') value = value * 10 + uint64_t(line[i] - '0');
    return value;
  }
  return UINT64_MAX;
}

}  // namespace vesp::testing
