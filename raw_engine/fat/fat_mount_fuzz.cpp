// Mounting volumes whose boot sector, FAT and root folder come from the fuzzer, then
// listing, reading and changing them. A built image of each FAT type is the base; the
// input patches it, and writes land in an overlay so the base stays as built.
//
// What it reaches: the root folder comes first in the input, so short inputs already
// change it; a byte can fill the root up to every slot, all but one, or every slot with
// some deleted (reused by the creates below), which no patch of the input's length could.
// Then the boot sector and the first FAT, the walk, appends, cuts and deletes (FreeChain),
// attribute and date setters, and raw sector writes over the FAT (the FAT12 reload) and
// the root, each run when the input's last byte asks for it. The second byte makes one
// read or write of the disk fail (or every one from it on), so that the paths a failing
// disk takes run too: a failed dot-entry write or first-cluster link of a new folder, a
// failed FreeChain, a lost FAT or folder sector.
//
// The bytes between the FAT and the last byte are a script for the mount's own way of
// using a volume: its first byte installs the folder index (FolderNames) as the mount does,
// and its steps make, rename over (RenameOver: a file over a file, a folder over an empty
// folder, a name onto itself in another case, a folder into its own tree), move, rename
// and delete entries of a small tree, keep a replaced file open, and take the index away
// or give it back. The index must then agree with the folders as they are on the disk.
//
// Input: [type][fault][root fill][root length / 8][root bytes][boot (96)][FAT (1024)]
//        [script][ops]
//
// Line coverage (llvm-cov, clang 14, the fuzz flavour with coverage, 150 s from the seeds
// (2,228 inputs: a machine under load), then the corpus replayed; 2026-12-17) of the FAT
// layer's sources (raw_engine/fat/*.cpp): 2984 of 3664 lines (81.4%), folder_names.cpp 260
// of 284, volume_ops.cpp 415 of 569. When the script and its seeds came (a tree of 3175
// lines) they took it from 71.8% to 85.4%, folder_names.cpp from 6 to 269 of 292.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/folder_names.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fat/testing/sector_sources.h"
#include "raw_engine/fat/volume_ops.h"

using namespace VespRawDetail;

namespace {

using vesp::fat_testing::FaultInjectingSource;
using vesp::fat_testing::OverlaySectorSource;

const std::vector<uint8_t>& Base(int type) {
  static const std::vector<uint8_t> images[3] = {
      vesp::fat_testing::BuildFatImage(12, 300),
      vesp::fat_testing::BuildFatImage(16, 4100),
      vesp::fat_testing::BuildFatImage(32, 65525),
  };
  return images[type];
}

void Walk(FatVolume& v, uint32_t cluster, const std::u16string& path, int depth, int& budget,
          std::vector<std::u16string>& files) {
  if (depth > 6 || budget <= 0) return;
  auto stream = OpenClusterStream(v, 1, cluster);
  DirEntry e;
  std::vector<std::pair<std::u16string, uint32_t>> folders;
  while (budget-- > 0 && ReadDirEntryInto(v, *stream, e)) {
    if (e.IsDeleted() || e.IsVolumeLabel() || e.bytes[0] == '.') continue;
    const std::u16string child = path.empty() ? DisplayName(e) : path + u"\\" + DisplayName(e);
    if (e.IsFolder()) {
      folders.emplace_back(child, e.FirstCluster());
      continue;
    }
    if (files.size() < 4) files.push_back(child);
    auto file = OpenFileStream(v, child, 1);
    if (!file) continue;
    uint8_t buffer[4096];
    for (int i = 0; i < 16 && file->Read(buffer, sizeof buffer) > 0; ++i) {}
  }
  for (const auto& [child, inner] : folders) Walk(v, inner, child, depth + 1, budget, files);
}

// A root folder entry of an empty file with a short name made from its index.
void FillEntry(uint8_t* entry, uint32_t index, bool deleted) {
  std::memset(entry, 0, 32);
  std::memcpy(entry, "F0000000BIN", 11);
  for (int digit = 7; digit >= 1; --digit, index /= 10) entry[digit] = uint8_t('0' + index % 10);
  entry[11] = 0x20;
  if (deleted) entry[0] = 0xE5;
}

// Fills the first `entries` root slots (FAT12/16: the fixed region; FAT32: its first
// cluster). Mode 1: every slot, 2: all but the last, 3: every slot, every third deleted.
void FillRoot(OverlaySectorSource& source, uint64_t rootStart, uint32_t entries, int mode) {
  if (mode == 0) return;
  const uint32_t used = mode == 2 ? entries - 1 : entries;
  std::vector<uint8_t> bytes(size_t(entries) * 32, 0);
  for (uint32_t i = 0; i < used; ++i) FillEntry(&bytes[size_t(i) * 32], i, mode == 3 && i % 3 == 1);
  // Patching XORs: the base root is empty (all zero), so the bytes land as they are.
  source.Patch(rootStart, bytes.data(), bytes.size());
}

struct Layout {
  uint64_t rootStart = 0, fatStart = 0;
  uint32_t rootEntries = 0, fatSectors = 0;
};

const Layout& LayoutOf(int type) {
  static Layout layouts[3];
  Layout& l = layouts[type];
  if (l.rootEntries == 0) {
    OverlaySectorSource source(Base(type));
    auto volume = MountFatVolume(&source);
    const FatGeometry& g = volume->Geometry();
    l.fatStart = uint64_t(g.reservedSectors) * 512;
    l.fatSectors = g.fatSectors;
    l.rootStart = (type == 2 ? volume->SectorOfCluster(g.rootCluster) : g.rootDirFirstSector) * 512;
    l.rootEntries = type == 2 ? volume->ClusterSize() / 32 : g.rootEntries;
  }
  return l;
}

// The tree the script works on: names that differ only in case, long names that take
// several slots, folders inside folders and a path into a folder's own tree.
const char16_t* const kScriptPaths[16] = {
    u"fuzz folder",
    u"fuzz folder\\inner",
    u"fuzz folder\\inner\\deep",
    u"fuzz folder\\a.txt",
    u"fuzz folder\\inner\\B.TXT",
    u"other",
    u"other\\a.txt",
    u"FUZZ FOLDER",
    u"fuzz new file.txt",
    u"renamed by the fuzzer",
    u"A.TXT",
    u"other\\inner",
    u"a name long enough for several slots of its own.text",
    u"fuzz folder\\inner\\deep\\x",
    u"F0000001.BIN",
    u"other\\Fuzz Folder",
};

std::u16string LeafOf(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Steps of two bytes: [step (low 3 bits) and path p (high 4 bits)][argument], the
// argument's low 4 bits a second path q.
void RunScript(FatVolume& volume, const FaultInjectingSource& disk, const uint8_t* script,
               size_t size) {
  if (size == 0) return;
  if (script[0] & 1) volume.SetNames(std::make_unique<FolderNames>());
  std::vector<std::unique_ptr<CFile>> held;
  const std::vector<uint8_t> bytes(4096, 0x5A);
  for (size_t i = 1; i + 1 < size && i < 97; i += 2) {
    const std::u16string p = kScriptPaths[script[i] >> 4];
    const uint8_t argument = script[i + 1];
    const std::u16string q = kScriptPaths[argument & 15];
    switch (script[i] & 7) {
      case 0:
        MakeFolder(volume, p);
        break;
      case 1:
        if (auto file = OpenFileStream(volume, p, 6)) {
          file->Write(bytes.data(), uint32_t(argument) * 16);
        }
        break;
      case 2:
        RenameOver(volume, p, q);
        break;
      case 3:
        MoveEntry(volume, p, q);
        break;
      case 4:
        RenameEntry(volume, p, LeafOf(q), (argument & 16) != 0);
        break;
      case 5:
        if (argument & 16) {
          RemoveFolderTree(volume, p);
        } else {
          DeleteEntry(volume, p);
        }
        break;
      case 6:
        // A file kept open while it is renamed over or deleted, written to afterwards.
        if (held.size() < 2) {
          if (auto file = OpenFileStream(volume, p, 1)) held.push_back(std::move(file));
        } else {
          held[argument & 1]->Write(bytes.data(), argument);
          held.erase(held.begin() + (argument & 1));
        }
        break;
      case 7:
        if (argument & 16) {
          volume.SetNames(std::make_unique<FolderNames>());
        } else {
          volume.TakeNames();
        }
        break;
    }
  }
  held.clear();
  // What the index holds of the root must be what the root's entries say now (on a disk
  // that failed nothing: a failed read may leave either side short).
  FolderNames* names = volume.Names();
  const uint32_t root = volume.RootFolderCluster();
  if (names && names->Held(root) && disk.FailedCalls() == 0) {
    auto fresh = FolderNames::Read(volume, root);
    if (fresh && !names->Held(root)->SameAs(*fresh)) __builtin_trap();
  }
}

}  // namespace

// The base images (FAT32's is 32 MiB) are built before the first input, so that their
// cost never counts against an input's time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (int type = 0; type < 3; ++type) LayoutOf(type);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int type = data[0] % 3;
  const Layout& layout = LayoutOf(type);
  OverlaySectorSource source(Base(type));
  FaultInjectingSource disk(source);
  disk.FailFromByte(data[1]);
  FillRoot(source, layout.rootStart, layout.rootEntries, data[2] % 4);
  size_t at = 4;
  const size_t root = std::min<size_t>(size - at, size_t(data[3]) * 8);
  source.Patch(layout.rootStart, data + at, root);
  at += root;
  // Up to 96 bytes change the boot sector's fields, up to 1024 the start of the first FAT.
  const size_t boot = std::min<size_t>(size - at, 96);
  source.Patch(0, data + at, boot);
  at += boot;
  const size_t fat = std::min<size_t>(size - at, 1024);
  source.Patch(layout.fatStart, data + at, fat);
  at += fat;
  const uint8_t ops = size > at ? data[size - 1] : 0xFF;
  auto volume = MountFatVolume(&disk);
  if (!volume) return 0;
  int budget = 3000;
  std::vector<std::u16string> files;
  Walk(*volume, volume->RootFolderCluster(), u"", 0, budget, files);
  // Files found on the volume are appended to, cut and deleted, through two handles.
  const std::vector<uint8_t> tail(5000, 0x37);
  for (size_t i = 0; i < files.size(); ++i) {
    auto a = OpenFileStream(*volume, files[i], 1);
    auto b = OpenFileStream(*volume, files[i], 1);
    if (!a || !b) continue;
    SeekFile(*a, 0, 1);
    a->Write(tail.data(), uint32_t(tail.size()));
    b->SetPosition(uint32_t(i * 1000 + 1));
    b->Truncate();
    uint8_t buffer[512];
    a->Read(buffer, sizeof buffer);
    a.reset();
    b.reset();
    if (ops & 1) {
      SetAttributes(*volume, files[i], uint8_t(0x01 | (i << 1)));
      GetAttributes(*volume, files[i]);
      TWLDateTime stamp{};
      stamp.year = uint16_t(1970 + 20 * i);
      stamp.month = uint16_t(1 + i * 5);
      stamp.day = uint16_t(1 + i * 9);
      stamp.hour = uint16_t(i * 7);
      SetDateTime(*volume, files[i], uint32_t(i % 4), stamp);
      GetDateTime(*volume, files[i], uint32_t(i % 4), &stamp);
    }
    if (i % 2 == 1) DeleteEntry(*volume, files[i]);
  }
  if (ops & 2) {
    // A raw write over the first FAT sector and the root (the engine's raw sector write):
    // the volume reads its FAT, counters and open chains again.
    std::vector<uint8_t> sector(512);
    const uint32_t fatSector = uint32_t(layout.fatStart / 512);
    if (volume->ReadSectors(fatSector, 1, sector.data())) {
      sector[3 + (ops >> 4)] ^= 0xFF;
      if (volume->WriteSectors(fatSector, 1, sector.data())) volume->NoteRawWrite(fatSector, 1);
    }
    const uint32_t rootSector = uint32_t(layout.rootStart / 512);
    if (volume->ReadSectors(rootSector, 1, sector.data())) {
      sector[32 * (ops >> 5)] = 0xE5;
      if (volume->WriteSectors(rootSector, 1, sector.data())) volume->NoteRawWrite(rootSector, 1);
    }
  }
  volume->FreeBytes();
  VolumeLabel(*volume);
  auto file = OpenFileStream(*volume, u"fuzz new file.txt", 6);
  if (file) {
    const std::vector<uint8_t> bytes(3000, 0x42);
    file->Write(bytes.data(), uint32_t(bytes.size()));
    file->SetPosition(1000);
    file->Truncate();
    file.reset();
  }
  MakeFolder(*volume, u"fuzz folder");
  RenameEntry(*volume, u"fuzz new file.txt", u"renamed by the fuzzer");
  MoveEntry(*volume, u"renamed by the fuzzer", u"fuzz folder");
  RunScript(*volume, disk, data + at, size > at ? size - at - 1 : 0);
  if (ops & 4) SetAttributes(*volume, u"fuzz folder", 0x11);
  RemoveFolderTree(*volume, u"fuzz folder");
  volume->RefreshFsInfo();
  return 0;
}
