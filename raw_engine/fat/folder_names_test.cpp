// The names a volume holds of its folders, against a plain reading of the same folders:
// after every one of many random creations, deletions, renames, replacing renames, moves
// and changes of case (long names, short names that need numeric tails, folders made and
// removed), every folder held equals what its entries say, and lookups and the planning of
// new names answer as a walk of the folder does. Then the volume against fsck.fat and
// mtools. Writes that fail leave a folder's names exact or drop them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>

#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/folder_names.h"
#include "raw_engine/fat/numeric_tails.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

using namespace VespRawDetail;
using namespace vesp::fat_testing;

namespace {

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  return folder.empty() ? name : folder + u"\\" + name;
}

std::u16string Folded(std::u16string text) {
  for (char16_t& c : text) c = FoldNameChar(c);
  return text;
}

// Every held folder among `folders` equals a reading of it, and for each probe name in
// each folder the held names answer a lookup and a new name's planning as the walk does.
void ExpectNamesAsWalked(FatVolume& v, const std::vector<std::u16string>& folders,
                         const std::vector<std::u16string>& probes, int step) {
  for (const std::u16string& folder : folders) {
    const uint32_t cluster = FolderCluster(v, folder);
    ASSERT_NE(cluster, 0u) << step;
    if (const FolderNames::Folder* held = v.Names()->Held(cluster)) {
      auto read = FolderNames::Read(v, cluster);
      ASSERT_TRUE(read) << step;
      EXPECT_TRUE(held->SameAs(*read)) << "step " << step << " folder " << Utf8(folder);
      // The chain kept with the names is the FAT's, as far as it was walked.
      std::vector<uint32_t> chain;
      ASSERT_EQ(v.CollectChain(cluster, &chain), kFatOk) << step;
      const ChainState& kept = *held->Chain();
      ASSERT_LE(kept.clusters.size(), chain.size()) << step;
      EXPECT_TRUE(std::equal(kept.clusters.begin(), kept.clusters.end(), chain.begin())) << step;
      if (kept.complete) {
        EXPECT_EQ(kept.clusters.size(), chain.size()) << step;
      }
    }
    for (const std::u16string& name : probes) {
      const std::u16string path = Join(folder, name);
      const DirEntry withNames = LookupPath(v, path);
      auto stream = OpenClusterStream(v, 1, cluster);
      ShortNamePlanner planner(name);
      DirEntry existing;
      NewEntrySpace space;
      const bool taken =
          ReadFolderForNewName(v, *stream, name, planner, 2, &space, &existing, nullptr, cluster);

      std::unique_ptr<FolderNames> names = v.TakeNames();
      const DirEntry walked = LookupPath(v, path);
      auto plain = OpenClusterStream(v, 1, cluster);
      ShortNamePlanner walkPlanner(name);
      DirEntry walkExisting;
      NewEntrySpace walkSpace;
      const bool walkTaken = ReadFolderForNewName(v, *plain, name, walkPlanner, 2, &walkSpace,
                                                  &walkExisting, nullptr, cluster);
      v.SetNames(std::move(names));

      ASSERT_EQ(withNames.IsEmpty(), walked.IsEmpty()) << step << " " << Utf8(path);
      if (!walked.IsEmpty()) {
        EXPECT_EQ(withNames.locator, walked.locator) << step;
        EXPECT_EQ(withNames.bytes, walked.bytes) << step;
      }
      ASSERT_EQ(taken, walkTaken) << step << " " << Utf8(path);
      if (taken) {
        EXPECT_EQ(existing.locator, walkExisting.locator) << step;
      } else {
        EXPECT_EQ(space.end, walkSpace.end) << step;
        EXPECT_EQ(space.shortName, walkSpace.shortName) << step << " " << Utf8(path);
      }
    }
  }
}

// Names of six kinds: lossy ones that need numeric tails, 8.3 names, long names, mixed
// case, long names that share one prefix (tails of one to three digits), and 8.3 names
// that are such tails themselves (up to ~999999); each spelled in a random case.
std::u16string RandomName(std::mt19937& rng) {
  static const char* const kKinds[5][2] = {{"file", ".dat"},
                                           {"F", ""},
                                           {"A long name of many characters ", ".txt"},
                                           {"MiXeD", ".Txt"},
                                           {"file_name_", ".txt"}};
  const uint32_t kind = rng() % 6;
  std::string name;
  if (kind == 5) {
    // The tails a planner of "file_name_<n>.txt" chooses among, and far ones.
    static const char* const kTails[] = {"FILE_N~", "FILE_~", "FILE~", "FIL~", "FI~", "F~"};
    static const uint32_t kLow[] = {1, 10, 100, 1000, 10000, 100000};
    const uint32_t digits = rng() % 6;
    const uint32_t n = digits < 3 ? kLow[digits] + rng() % (kLow[digits] * 9)
                                  : (rng() % 2 == 0 ? kLow[digits] : kLow[digits] * 10 - 1);
    name = kTails[digits] + std::to_string(n) + ".TXT";
  } else {
    const auto& parts = kKinds[kind];
    name = parts[0] + std::to_string(rng() % 120) + parts[1];
  }
  for (char& c : name) {
    if (rng() % 3 == 0)
      c = char(std::islower(uint8_t(c)) ? std::toupper(uint8_t(c)) : std::tolower(uint8_t(c)));
  }
  return Utf16(name);
}

// The files and folders the volume must hold: by folded path, the path as shown.
struct Model {
  std::map<std::u16string, std::u16string> files;
  std::map<std::u16string, std::u16string> folders{{u"", u""}};

  bool Has(const std::u16string& path) const {
    return files.count(Folded(path)) != 0 || folders.count(Folded(path)) != 0;
  }
  std::vector<std::u16string> FolderPaths() const {
    std::vector<std::u16string> out;
    for (const auto& [key, shown] : folders) out.push_back(shown);
    return out;
  }
  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    auto add = [&](std::u16string p, bool folder) {
      std::replace(p.begin(), p.end(), u'\\', u'/');
      out.push_back("::/" + Utf8(p) + (folder ? "/" : ""));
    };
    for (const auto& [key, shown] : folders) {
      if (!shown.empty()) add(shown, true);
    }
    for (const auto& [key, shown] : files) add(shown, false);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The path a folder of the model shows for `folder` spelled in any case.
std::u16string Shown(const Model& model, const std::u16string& folder) {
  return model.folders.at(Folded(folder));
}

void RunRandomNames(const std::vector<std::string>& args, uint64_t bytes, uint32_t seed,
                    int steps) {
  TempDir dir;
  const std::string image = dir.File("n.img");
  ASSERT_TRUE(MakeFatImage(image, bytes, args));
  MountedImage m;
  ASSERT_TRUE(m.Mount(ReadWholeFile(image)));
  FatVolume& v = m.Volume();
  v.SetNames(std::make_unique<FolderNames>());
  Model model;
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  auto anyFolder = [&] {
    auto it = model.folders.begin();
    std::advance(it, pick(model.folders.size()));
    return it->second;
  };
  auto anyFile = [&]() -> std::u16string {
    if (model.files.empty()) return {};
    auto it = model.files.begin();
    std::advance(it, pick(model.files.size()));
    return it->second;
  };
  // A name the model does not hold that the volume finds anyway is another entry's short
  // name (a name such as FILE_N~5.TXT): the step is left out.
  auto anotherShortName = [&](const std::u16string& path) {
    return !model.Has(path) && !LookupPath(v, path).IsEmpty();
  };
  for (int step = 0; step < steps; ++step) {
    const int op = int(pick(10));
    const std::u16string folder = anyFolder();
    const std::u16string name = RandomName(rng);
    const std::u16string path = Join(folder, name);
    if (op <= 3) {  // create, or open the existing file under any spelling
      if (model.folders.count(Folded(path)) != 0 || anotherShortName(path)) continue;
      auto file = OpenFileStream(v, path, kOpenCreateOrTruncate);
      ASSERT_TRUE(file) << step << " " << Utf8(path) << " code " << v.LastError();
      if (!model.Has(path)) model.files[Folded(path)] = path;
    } else if (op == 4) {  // delete through a spelling in another case
      const std::u16string victim = anyFile();
      if (victim.empty()) continue;
      std::u16string spelled = victim;
      for (char16_t& c : spelled) {
        if (pick(2) == 0) c = FoldNameChar(c);
      }
      ASSERT_TRUE(DeleteEntry(v, spelled)) << step << " " << Utf8(spelled);
      model.files.erase(Folded(victim));
    } else if (op == 5 || op == 6) {  // rename over, into this or another folder
      const std::u16string from = anyFile();
      if (from.empty()) continue;
      const std::u16string to = Join(anyFolder(), RandomName(rng));
      if (model.folders.count(Folded(to)) != 0 || anotherShortName(to)) continue;
      ASSERT_TRUE(RenameOver(v, from, to)) << step << " " << Utf8(from) << " -> " << Utf8(to);
      auto replaced = model.files.find(Folded(to));
      if (Folded(to) == Folded(from)) {
        // The same entry: a change of case.
        replaced->second = Join(SplitPath(from).first, SplitPath(to).second);
      } else {
        // A replaced entry keeps its names; a new one takes the folder as the model shows it.
        const std::u16string shown =
            replaced != model.files.end()
                ? replaced->second
                : Join(Shown(model, SplitPath(to).first), SplitPath(to).second);
        model.files.erase(Folded(from));
        model.files[Folded(to)] = shown;
      }
    } else if (op == 7) {  // the older calls: a new name in the folder, a move
      const std::u16string from = anyFile();
      if (from.empty()) continue;
      if (pick(2) == 0) {
        const std::u16string to = Join(SplitPath(from).first, name);
        if (model.Has(to) || anotherShortName(to)) continue;
        ASSERT_TRUE(RenameEntry(v, from, name)) << step;
        model.files.erase(Folded(from));
        model.files[Folded(to)] = to;
      } else {
        const std::u16string into = anyFolder();
        const std::u16string to = Join(into, SplitPath(model.files[Folded(from)]).second);
        if (model.Has(to) || anotherShortName(to)) continue;
        ASSERT_TRUE(MoveEntry(v, from, into)) << step;
        const std::u16string shown = Join(into, SplitPath(model.files[Folded(from)]).second);
        model.files.erase(Folded(from));
        model.files[Folded(to)] = shown;
      }
    } else if (op == 8 && folder.empty() && model.folders.size() < 5 && !model.Has(path) &&
               !anotherShortName(path)) {
      ASSERT_TRUE(MakeFolder(v, path)) << step;
      model.folders[Folded(path)] = path;
    } else if (op == 9 && pick(8) == 0 && model.folders.size() > 1) {  // a folder goes whole
      std::u16string gone = anyFolder();
      if (gone.empty()) continue;
      ASSERT_TRUE(RemoveFolderTree(v, gone)) << step;
      const std::u16string prefix = Folded(gone) + u"\\";
      for (auto it = model.files.begin(); it != model.files.end();)
        it = it->first.rfind(prefix, 0) == 0 ? model.files.erase(it) : std::next(it);
      model.folders.erase(Folded(gone));
    }
    std::vector<std::u16string> probes = {name, RandomName(rng), u"file_name_7.txt"};
    if (!model.files.empty()) probes.push_back(Folded(SplitPath(anyFile()).second));
    ExpectNamesAsWalked(v, model.FolderPaths(), probes, step);
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_TRUE(v.Names()->FolderCount() <= FolderNames::kMaxFolders);
  ASSERT_TRUE(m.Save(image));
  std::string report;
  EXPECT_TRUE(FsckClean(image, &report)) << report;
  EXPECT_EQ(MdirTree(image), model.Tree());
}

TEST(FolderNames, Fat16SubfoldersAnswerAsTheirWalk) {
  RunRandomNames({"-F", "16", "-s", "1"}, 8u << 20, 11, 1500);
}
TEST(FolderNames, Fat32AnswerAsTheirWalk) {
  RunRandomNames({"-F", "32", "-s", "1"}, 40u << 20, 12, 1500);
}

TEST(FolderNames, NoneUnlessAsked) {
  TempDir dir;
  MountedImage m;
  ASSERT_TRUE(m.Mount(MkfsImage(dir, 40u << 20, {"-F", "32", "-s", "1"})));
  EXPECT_EQ(m.Volume().Names(), nullptr);
  ASSERT_TRUE(MakeFolder(m.Volume(), u"d"));
  EXPECT_EQ(m.Volume().Names(), nullptr);
}

TEST(FolderNames, RawSectorWritesDropThem) {
  TempDir dir;
  MountedImage m;
  ASSERT_TRUE(m.Mount(MkfsImage(dir, 40u << 20, {"-F", "32", "-s", "1"})));
  FatVolume& v = m.Volume();
  v.SetNames(std::make_unique<FolderNames>());
  ASSERT_TRUE(MakeFolder(v, u"d"));
  ASSERT_TRUE(OpenFileStream(v, u"d\\one.txt", kOpenCreateOrTruncate));
  EXPECT_GT(v.Names()->FolderCount(), 0u);
  v.NoteRawWrite(0, 1);
  EXPECT_EQ(v.Names()->FolderCount(), 0u);
}

// Long-name slots that other systems left broken (out of sequence, another checksum, two
// last parts, numbered past the limit): the names held of the folder are those its walk
// finds, before and after those entries go and new ones come.
TEST(FolderNames, BrokenLongNamesAnswerAsTheirWalk) {
  TempDir dir;
  MountedImage m;
  ASSERT_TRUE(m.Mount(MkfsImage(dir, 40u << 20, {"-F", "32", "-s", "1"})));
  ASSERT_TRUE(MakeFolder(m.Volume(), u"dir"));
  auto longName = [](int i) {
    return u"a rather long file name " + Utf16(std::to_string(i)) + u".txt";
  };
  std::vector<std::vector<uint64_t>> slots;
  std::vector<std::u16string> probes;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(OpenFileStream(m.Volume(), u"dir\\" + longName(i), kOpenCreateOrTruncate));
    const DirEntry entry = LookupPath(m.Volume(), u"dir\\" + longName(i));
    ASSERT_EQ(entry.longNameSlots.size(), 3u);
    if (i % 10 == 3) {
      slots.emplace_back();
      for (const EntryLocator& at : entry.longNameSlots) slots.back().push_back(at.byteOffset);
      probes.push_back(Utf16(ShortNameText(entry.bytes)));
    }
    probes.push_back(longName(i));
  }
  m.Unmount();
  std::vector<uint8_t> image = m.Image();
  constexpr size_t kOrder = 0, kChecksum = 13;
  std::swap(image[slots[0][1] + kOrder], image[slots[0][2] + kOrder]);
  image[slots[1][1] + kChecksum] ^= 0x5A;
  image[slots[2][1] + kOrder] |= 0x40;
  image[slots[3][0] + kOrder] = 0x40 | 0x3F;
  ASSERT_TRUE(m.Mount(image));
  FatVolume& v = m.Volume();
  v.SetNames(std::make_unique<FolderNames>());
  ExpectNamesAsWalked(v, {u"", u"dir"}, probes, 0);
  // The broken entries go by their short names; new names come behind them.
  for (size_t k = 0; k < slots.size(); ++k) {
    ASSERT_TRUE(DeleteEntry(v, u"dir\\" + probes[k * 11 + 3])) << k;
  }
  for (int i = 40; i < 50; ++i)
    ASSERT_TRUE(OpenFileStream(v, u"dir\\" + longName(i), kOpenCreateOrTruncate));
  for (int i = 40; i < 50; ++i) probes.push_back(longName(i));
  ExpectNamesAsWalked(v, {u"", u"dir"}, probes, 1);
}

// More folders in use than are held: the least recently used make room, and what is
// found is still right.
TEST(FolderNames, HoldNoMoreFoldersThanTheBound) {
  TempDir dir;
  MountedImage m;
  ASSERT_TRUE(m.Mount(MkfsImage(dir, 40u << 20, {"-F", "32", "-s", "1"})));
  FatVolume& v = m.Volume();
  v.SetNames(std::make_unique<FolderNames>());
  const int folders = int(FolderNames::kMaxFolders) + 10;
  for (int i = 0; i < folders; ++i) {
    const std::u16string folder = u"folder " + Utf16(std::to_string(i));
    ASSERT_TRUE(MakeFolder(v, folder));
    ASSERT_TRUE(OpenFileStream(v, folder + u"\\inside.txt", kOpenCreateOrTruncate));
    EXPECT_LE(v.Names()->FolderCount(), FolderNames::kMaxFolders);
  }
  for (int i = 0; i < folders; ++i) {
    const std::u16string folder = u"FOLDER " + Utf16(std::to_string(i));
    EXPECT_FALSE(LookupPath(v, folder + u"\\INSIDE.TXT").IsEmpty()) << i;
    EXPECT_TRUE(LookupPath(v, folder + u"\\outside.txt").IsEmpty()) << i;
  }
  EXPECT_LE(v.Names()->FolderCount(), FolderNames::kMaxFolders);
}

// Each write of an operation in a big folder fails in turn: afterwards the folder's names,
// when still held, are what its entries say, and lookups answer as the walk does.
TEST(FolderNames, FailedWritesLeaveThemExactOrDropped) {
  TempDir dir;
  const std::vector<uint8_t> base = MkfsImage(dir, 40u << 20, {"-F", "32", "-s", "1"});
  using Operation = bool (*)(FatVolume&);
  const std::pair<const char*, Operation> operations[] = {
      {"create",
       [](FatVolume& v) {
         return bool(OpenFileStream(v, u"big\\A new long file name.txt", kOpenCreateOrTruncate));
       }},
      {"mkdir", [](FatVolume& v) { return MakeFolder(v, u"big\\A new folder"); }},
      {"delete", [](FatVolume& v) { return DeleteEntry(v, u"big\\FILE 7 OF MANY.DAT"); }},
      {"rename",
       [](FatVolume& v) {
         return RenameOver(v, u"big\\file 8 of many.dat", u"big\\renamed 8.dat");
       }},
      {"case",
       [](FatVolume& v) {
         return RenameOver(v, u"big\\file 9 of many.dat", u"big\\FILE 9 of MANY.dat");
       }},
      {"replace",
       [](FatVolume& v) {
         return RenameOver(v, u"big\\file 10 of many.dat", u"big\\file 11 of many.dat");
       }},
      {"out",
       [](FatVolume& v) {
         return RenameOver(v, u"big\\file 12 of many.dat", u"other\\file 12.dat");
       }},
      {"in",
       [](FatVolume& v) {
         return RenameOver(v, u"other\\there.dat", u"big\\file 13 of many.dat");
       }},
  };
  for (const auto& [label, operation] : operations) {
    for (uint64_t nth = 1; nth <= 12; ++nth) {
      MemorySectorSource inner(base);
      FaultInjectingSource faulty(inner);
      auto volume = MountFatVolume(&faulty);
      ASSERT_TRUE(volume);
      FatVolume& v = *volume;
      v.SetNames(std::make_unique<FolderNames>());
      ASSERT_TRUE(MakeFolder(v, u"big"));
      ASSERT_TRUE(MakeFolder(v, u"other"));
      ASSERT_TRUE(OpenFileStream(v, u"other\\there.dat", kOpenCreateOrTruncate));
      // Enough entries for the folder to span many clusters (and grow by one more).
      for (int i = 0; i < 60; ++i) {
        const std::u16string path = u"big\\file " + Utf16(std::to_string(i)) + u" of many.dat";
        ASSERT_TRUE(OpenFileStream(v, path, kOpenCreateOrTruncate));
      }
      faulty.FailWrite(nth);
      (void)operation(v);
      faulty.Heal();
      const std::vector<std::u16string> probes = {u"A new long file name.txt",
                                                  u"A NEW FOLDER",
                                                  u"file 7 of many.dat",
                                                  u"renamed 8.DAT",
                                                  u"file 9 of many.dat",
                                                  u"FILE 11 OF MANY.DAT",
                                                  u"file 12.dat",
                                                  u"file 13 of many.dat",
                                                  u"there.dat"};
      SCOPED_TRACE(std::string(label) + " write " + std::to_string(nth));
      ExpectNamesAsWalked(v, {u"", u"big", u"other"}, probes, int(nth));
    }
  }
}

// The tails taken under one prefix: the first free one of a range whatever is taken, a
// tail held twice stays taken until its last holder goes.
TEST(FolderNames, NumericTailsFindTheFirstFree) {
  NumericTails tails;
  EXPECT_EQ(tails.FirstFree(1, 9), 1u);
  for (uint32_t n = 1; n <= NumericTails::kMaxTail; ++n) tails.Add(n);
  EXPECT_EQ(tails.FirstFree(1, NumericTails::kMaxTail), 0u);
  EXPECT_EQ(tails.FirstFree(100000, 999999), 0u);
  ASSERT_TRUE(tails.Remove(999999));
  EXPECT_EQ(tails.FirstFree(1, 99999), 0u);
  EXPECT_EQ(tails.FirstFree(100000, 999999), 999999u);
  ASSERT_TRUE(tails.Remove(64));
  ASSERT_TRUE(tails.Remove(65));
  EXPECT_EQ(tails.FirstFree(10, 99), 64u);
  EXPECT_EQ(tails.FirstFree(66, 99), 0u);
  tails.Add(64);
  EXPECT_EQ(tails.FirstFree(10, 99), 65u);
  tails.Add(7);  // a second holder
  ASSERT_TRUE(tails.Remove(7));
  EXPECT_TRUE(tails.Taken(7));
  ASSERT_TRUE(tails.Remove(7));
  EXPECT_FALSE(tails.Taken(7));
  EXPECT_FALSE(tails.Remove(7));
  EXPECT_EQ(tails.FirstFree(1, 9), 7u);
  tails.Add(65);
  tails.Add(7);
  tails.Add(999999);
  NumericTails again;
  for (uint32_t n = 1; n <= NumericTails::kMaxTail; ++n) again.Add(n);
  EXPECT_TRUE(tails == again);
}

// A folder whose short names take every tail of one to three digits of a name's prefixes
// (and far ones up to ~999999): the name planned from the names held is the one a walk of
// the folder plans, after creations, deletions and renames of those names.
TEST(FolderNames, TailsOfEveryLengthAnswerAsTheirWalk) {
  TempDir dir;
  MountedImage m;
  ASSERT_TRUE(m.Mount(MkfsImage(dir, 40u << 20, {"-F", "32", "-s", "1"})));
  FatVolume& v = m.Volume();
  v.SetNames(std::make_unique<FolderNames>());
  ASSERT_TRUE(MakeFolder(v, u"t"));
  ASSERT_TRUE(MakeFolder(v, u"away"));
  auto tail = [](uint32_t n) {
    const char* prefix = n < 10 ? "ABCDEF~" : n < 100 ? "ABCDE~" : n < 1000 ? "ABCD~" : "ABC~";
    return Utf16(prefix + std::to_string(n) + ".TXT");
  };
  for (uint32_t n = 1; n < 1000; ++n)
    ASSERT_TRUE(OpenFileStream(v, u"t\\" + tail(n), kOpenCreateOrTruncate)) << n;
  for (const char16_t* far : {u"AB~10000.TXT", u"AB~99999.TXT", u"A~100000.TXT", u"A~999999.TXT"})
    ASSERT_TRUE(OpenFileStream(v, std::u16string(u"t\\") + far, kOpenCreateOrTruncate));
  const std::vector<std::u16string> probes = {u"abcdefghij.txt", u"ABCDEFGHIJ.TXT", u"abcdef~1.txt",
                                              u"ab.txt"};
  auto absent = [&](const std::u16string& name) { return LookupPath(v, u"t\\" + name).IsEmpty(); };
  ExpectNamesAsWalked(v, {u"t"}, probes, 0);
  // Every tail to ~999 taken: the next has four digits.
  ASSERT_TRUE(absent(u"abcdefghij.txt"));
  ASSERT_TRUE(OpenFileStream(v, u"t\\abcdefghij.txt", kOpenCreateOrTruncate));
  EXPECT_EQ(ShortNameText(LookupPath(v, u"t\\abcdefghij.txt").bytes), "ABC~1000.TXT");
  ExpectNamesAsWalked(v, {u"t"}, probes, 1);
  ASSERT_TRUE(DeleteEntry(v, u"t\\" + tail(57)));
  ExpectNamesAsWalked(v, {u"t"}, probes, 2);
  ASSERT_TRUE(RenameOver(v, u"t\\" + tail(5), u"away\\" + tail(5)));
  ASSERT_TRUE(RenameOver(v, u"t\\" + tail(500), u"t\\renamed 500.txt"));
  ExpectNamesAsWalked(v, {u"t", u"away"}, probes, 3);
  ASSERT_TRUE(OpenFileStream(v, u"t\\abcdefghik.txt", kOpenCreateOrTruncate));
  EXPECT_EQ(ShortNameText(LookupPath(v, u"t\\abcdefghik.txt").bytes), "ABCDEF~5.TXT");
  ASSERT_TRUE(RenameOver(v, u"away\\" + tail(5), u"t\\" + tail(5)));
  ExpectNamesAsWalked(v, {u"t", u"away"}, probes, 4);
  ASSERT_TRUE(m.Save(dir.File("t.img")));
  std::string report;
  EXPECT_TRUE(FsckClean(dir.File("t.img"), &report)) << report;
}

}  // namespace
