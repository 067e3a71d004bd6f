/*
 * Helpers for comparing the volume with the outside tools. A recursive walk over the volume's
 * folders builds mdir-style paths, and mdir's own output is filtered into the same form. Both
 * lists are sorted, so they compare line by line whatever order the folders hold. Whole-file reads
 * and writes go through file streams, and a seeded byte pattern gives repeatable contents.
 */
#include "raw_engine/fat/testing/tree_listing.h"

#include <algorithm>
#include <sstream>

#include "platform/utf16.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fat/volume_ops.h"

namespace vesp::fat_testing {

using namespace VespRawDetail;

std::string Utf8(const std::u16string& text) {
  // Text that does not convert shows as "<invalid>" instead of failing the listing.
  return vesp::platform::Utf16ToUtf8(text).value_or("<invalid>");
}
std::u16string Utf16(const std::string& text) {
  return vesp::platform::Utf8ToUtf16(text).value_or(u"<invalid>");
}

namespace {

void Walk(FatVolume& volume, uint32_t cluster, const std::string& prefix, int depth,
          std::vector<std::string>& out) {
  // Past depth 32 the walk stops, so a folder chain that leads back to an ancestor still ends.
  if (depth > 32) return;
  auto stream = OpenClusterStream(volume, 1, cluster);
  std::vector<std::pair<std::string, uint32_t>> folders;
  DirEntry entry;
  while (ReadDirEntryInto(volume, *stream, entry)) {
    // Left out are deleted entries, the label, and every entry whose stored name begins with '.',
    // which takes in "." and "..".
    if (entry.IsDeleted() || entry.IsVolumeLabel() || entry.bytes[0] == '.') continue;
    const std::string path = prefix + Utf8(DisplayName(entry));
    if (entry.IsFolder()) {
      out.push_back(path + "/");
      // Subfolders are only noted here and walked after this folder's reading is done.
      folders.emplace_back(path + "/", entry.FirstCluster());
    } else {
      out.push_back(path);
    }
  }
  for (const auto& [path, inner] : folders) Walk(volume, inner, path, depth + 1, out);
}

}  // namespace

std::vector<std::string> ListTree(FatVolume& volume) {
  std::vector<std::string> out;
  // Starting from "::/" gives paths in mdir's form, such as "::/SUB/" for a folder and
  // "::/SUB/A.TXT" for a file in it.
  Walk(volume, volume.RootFolderCluster(), "::/", 0, out);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> MdirTree(const std::string& image) {
  const ToolResult r = RunTool({"mdir", "-a", "-/", "-b", "-i", image, "::/"});
  std::vector<std::string> out;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Only lines that begin with "::/" are paths; other lines of mdir's output are dropped.
    if (line.rfind("::/", 0) == 0) out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool ReadFileThroughVolume(FatVolume& volume, const std::u16string& path, std::vector<uint8_t>* out,
                           uint32_t chunk) {
  auto file = OpenFileStream(volume, path, 1);
  if (!file) return false;
  out->clear();
  std::vector<uint8_t> buffer(chunk);
  // The guard ends the loop even if the stream never returns 0: with chunk 4096 that is 2^32 /
  // 4096 + 2 = 1,048,578 reads at most.
  for (uint64_t guard = 0; guard < (1ull << 32) / chunk + 2; ++guard) {
    const uint32_t got = file->Read(buffer.data(), chunk);
    if (got == 0) break;
    out->insert(out->end(), buffer.begin(), buffer.begin() + got);
  }
  // The read counts as whole only when the bytes gathered equal the size the stream reports.
  return out->size() == file->GetSize();
}

bool WriteFileThroughVolume(FatVolume& volume, const std::u16string& path,
                            const std::vector<uint8_t>& bytes, uint32_t chunk) {
  auto file = OpenFileStream(volume, path, 6);
  if (!file) return false;
  // The last piece is shorter: 10,000 bytes in chunks of 4096 go as 4096, 4096 and 1808. Empty
  // bytes write nothing and still return true.
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    const uint32_t take = uint32_t(std::min<size_t>(chunk, bytes.size() - at));
    if (!file->Write(bytes.data() + at, take)) return false;
  }
  return true;
}

std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  // The seed is spread by a multiply, and the +1 keeps a seed of 0 from starting the xorshift
  // state at 0. The same size and seed always give the same bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // Each byte is the low 8 bits of the state after one xorshift step.
    b = uint8_t(x);
  }
  return out;
}

}  // namespace vesp::fat_testing
