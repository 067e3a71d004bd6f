#include "raw_engine/fat/testing/full_folders.h"

#include <cstdio>

#include "raw_engine/fat/dir_entry.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/fat_editor.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

namespace vesp::fat_testing {

using namespace VespRawDetail;

namespace {

constexpr uint32_t kFolderSlots = kMaxFolderBytes / kEntryBytes;

// The folder at `cluster` (0: the FAT32 root) of a volume that holds nothing else, made as
// big as a folder may be: its first cluster's free slots hold 8.3 names ("LASTnnnn.DAT"),
// the clusters added to it (one run) the longest names, 21 slots each, every slot of the
// folder in use. With `deleted`, every one of those entries is deleted, as a delete leaves
// it: the folder's end is at the limit and it holds nothing. The names in use.
std::vector<std::u16string> FillFolderToTheLimit(std::vector<uint8_t>& image, uint32_t cluster,
                                                 bool deleted) {
  FatEditor editor(image);
  const uint32_t first = cluster == 0 ? editor.RootCluster() : cluster;
  const uint32_t slotsPerCluster = editor.ClusterBytes() / kEntryBytes;
  const uint32_t added = kFolderSlots / slotsPerCluster - 1;
  // The first run of free clusters that long.
  uint32_t run = 2;
  for (uint32_t length = 0; length < added && run + length < editor.ClusterCount() + 2;) {
    if (editor.Fat(run + length) == 0) {
      ++length;
    } else {
      run += length + 1;
      length = 0;
    }
  }
  uint32_t last = first;
  for (uint32_t k = 0; k < added; ++k) {
    editor.SetFat(last, run + k);
    last = run + k;
  }
  editor.SetFat(last, editor.EndOfChain());
  std::vector<uint64_t> marks;
  std::vector<std::u16string> names;
  const uint64_t firstCluster = editor.ClusterOffset(first);
  for (uint64_t slot = editor.FreeSlot(cluster);
       slot != 0 && slot < firstCluster + editor.ClusterBytes(); slot += kEntryBytes) {
    char name11[16];
    std::snprintf(name11, sizeof name11, "LAST%04dDAT", int(names.size()));
    editor.WriteShortEntry(slot, name11, kAttrArchive, 0, 0);
    names.push_back(Numbered("LAST%04d.DAT", int(names.size())));
    marks.push_back(slot);
  }
  const uint64_t start = editor.ClusterOffset(run);
  const uint32_t longest = added * slotsPerCluster / 21;
  for (uint32_t i = 0; i < longest; ++i) {
    char name11[16];
    std::snprintf(name11, sizeof name11, "L%07uBIN", i % 10000000u);
    const uint64_t at = start + uint64_t(i) * 21 * kEntryBytes;
    editor.WriteLongNamedEntry(at, LongestName(int(i)), name11, kAttrArchive, 0, 0);
    for (uint32_t k = 0; k < 21; ++k) marks.push_back(at + k * kEntryBytes);
    names.push_back(LongestName(int(i)));
  }
  if (deleted) {
    for (const uint64_t slot : marks) image[slot] = kEntryDeleted;
    names.clear();
  }
  return names;
}

}  // namespace

std::u16string Numbered(const char* format, int i) {
  char text[64];
  std::snprintf(text, sizeof text, format, i);
  return Utf16(text);
}

// A name of 255 characters: 20 long-name slots and its short entry.
std::u16string LongestName(int i) { return std::u16string(240, u'x') + Numbered(" %010d.bin", i); }

FullFolders MakeFullFolders(bool deleted) {
  FullFolders out;
  MountedImage m;
  if (!m.Mount(BuildFatImage(32, 65525)) || !MakeFolder(m.Volume(), u"sub")) return out;
  const uint32_t sub = FolderCluster(m.Volume(), u"sub");
  m.Unmount();
  std::vector<uint8_t> image = m.Image();
  out.rootNames = FillFolderToTheLimit(image, 0, deleted);
  out.rootNames.insert(out.rootNames.begin(), u"sub");
  out.subNames = FillFolderToTheLimit(image, sub, deleted);
  // The free-cluster count as the clusters added leave it.
  MountedImage recount;
  if (!recount.Mount(std::move(image))) return out;
  recount.Volume().RefreshFsInfo();
  recount.Unmount();
  out.image = recount.Image();
  return out;
}

}  // namespace vesp::fat_testing
