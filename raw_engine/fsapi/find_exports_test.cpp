// Find through the exports over images made by mkfs.fat and filled by mtools; mtools'
// own listing is the reference.
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fat/testing/sector_sources.h"
#include "raw_engine/fsapi/testing/export_helpers.h"
#include "raw_engine/fsapi/testing/mounted_image.h"
#include "raw_engine/fsapi/volume_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

using namespace vesp::testing;

namespace {

// One FAT type per test parameter: fatBits picks FAT12, 16 or 32 and is also the key of the caches
// below, sizeKiB is the image size, and mkfs holds the extra mkfs.fat arguments passed as
// FatImage's fourth constructor argument.
struct Geometry {
  int fatBits;
  uint32_t sizeKiB;
  std::vector<std::string> mkfs;
};

// FAT32 needs at least 65525 clusters, so one sector per cluster on 40 MiB.
const Geometry kGeometries[] = {{12, 2048, {}}, {16, 4096, {"-s", "1"}}, {32, 40960, {"-s", "1"}}};

// The tree every listing test reads, made once per FAT type (the tools are slow to start).
const FatImage& Tree(const Geometry& g) {
  // The folder is declared before the image, so the image is destroyed first and its file is gone
  // before the temporary folder is removed.
  struct Made {
    vesp::fat_testing::TempDir folder;
    std::unique_ptr<FatImage> image;
  };
  // Entries are never erased and std::map references stay valid, so the reference returned below
  // holds for the whole run.
  static std::map<int, Made> made;
  Made& m = made[g.fatBits];
  // Only the first call for a FAT type builds and fills the image; later calls return it as it is.
  if (!m.image) {
    m.image = std::make_unique<FatImage>(m.folder.Path(), g.fatBits, g.sizeKiB, g.mkfs);
    FatImage& image = *m.image;
    // The parent folders are made before anything inside them (Sub before Sub\Deeper). The
    // finished tree has two root files, the folders Sub and Empty, notes.txt and Deeper in Sub,
    // and two files in Deeper.
    const bool filled = image.PutFile("readme.txt", "hello") &&
                        image.PutFile("Long Name File.TXT", "long") && image.MakeFolder("Sub") &&
                        image.PutFile("Sub\\notes.txt", "n") && image.MakeFolder("Sub\\Deeper") &&
                        image.PutFile("Sub\\Deeper\\x.txt", "x") &&
                        image.PutFile("Sub\\Deeper\\picture.jpg", "j") && image.MakeFolder("Empty");
    // ASSERT_* cannot be used in a function that returns a value, so a failed fill throws, and
    // gtest reports the exception as a failure of the calling test.
    if (!filled) throw std::runtime_error("mtools could not fill the tree");
  }
  return *m.image;
}

// The tree mounted read-only once per FAT type for the whole run: mounting a FAT32 image
// means loading tens of megabytes.
TWLVolumeHandle TreeVolume(const Geometry& g) {
  // Keyed like Tree. The mounts are never unregistered, so every test of one type reads through
  // the same handle and must not change the tree.
  static std::map<int, std::unique_ptr<MountedImage>> mounted;
  auto& m = mounted[g.fatBits];
  if (!m) m = std::make_unique<MountedImage>(Tree(g), true);
  return m->handle();
}

// Every TEST_P below runs once per entry of kGeometries. image() and volume() return the shared
// per-type tree and mount, so these tests only read.
class FindOnEveryFatType : public ::testing::TestWithParam<Geometry> {
 protected:
  const FatImage& image() { return Tree(GetParam()); }
  TWLVolumeHandle volume() { return TreeVolume(GetParam()); }
};

// Paths and ToolPaths are compared as sets, which checks the contents but not the order; the loop
// below checks the order.
TEST_P(FindOnEveryFatType, RecursiveListingHoldsExactlyWhatMtoolsLists) {
  const auto found = FindAll(volume(), "", "*", true);
  EXPECT_EQ(Paths(found), ToolPaths(image().path()));
  // Pre-order: every folder comes before its contents.
  for (size_t i = 0; i < found.size(); ++i) {
    // Entries of the root have an empty folder, so there is no parent to look for.
    if (found[i].folder.empty()) continue;
    const auto parent = std::find_if(found.begin(), found.end(),
                                     [&](const Found& f) { return f.Path() == found[i].folder; });
    // Each listed entry's folder must itself be listed; for example "Sub\Deeper\x.txt" needs
    // "Sub\Deeper". The ASSERT stops the test before the index comparison uses an end iterator.
    ASSERT_NE(parent, found.end()) << found[i].Path();
    // The parent's index must be strictly lower than the child's.
    EXPECT_LT(parent - found.begin(), static_cast<long>(i));
  }
}

// A FAT root folder holds no "." or ".." entries, but a subfolder stores them as its first two
// entries, and they are listed in that order.
TEST_P(FindOnEveryFatType, RootHasNoDotEntriesAndSubfolderListsThemFirst) {
  const auto root = FindAll(volume(), "", "*", false);
  EXPECT_EQ(Names(root),
            (std::set<std::string>{"readme.txt", "Long Name File.TXT", "Sub", "Empty"}));
  const auto sub = FindAll(volume(), "Sub", "*", false);
  // This guards the indexing of sub[0] and sub[1] below.
  ASSERT_GE(sub.size(), 2u);
  EXPECT_EQ(sub[0].name, ".");
  EXPECT_EQ(sub[1].name, "..");
  EXPECT_EQ(Names(sub), (std::set<std::string>{".", "..", "notes.txt", "Deeper"}));
  // A listing without recursion gives the searched folder as each entry's folder, dot entries
  // included.
  for (const auto& f : sub) EXPECT_EQ(f.folder, "Sub");
}

// readme.txt holds "hello", so its size is 5. Clusters 0 and 1 are reserved in FAT, so a file's
// first cluster is at least 2. A FAT write time has no hundredths field, and a FAT access stamp
// holds only a date, so both of those fields read 0. The long name gets the usual numeric-tail
// short name LONGNA~1.TXT.
TEST_P(FindOnEveryFatType, RecordCarriesTheEntryFields) {
  const auto root = FindAll(volume(), "", "*", false);
  for (const auto& f : root) {
    if (f.name == "readme.txt") {
      EXPECT_EQ(f.shortName, "README.TXT");
      EXPECT_EQ(+f.record.fileSize, 5u);
      EXPECT_EQ(+f.record.attributes & TWL_ATTR_FOLDER, 0u);
      EXPECT_GE(+f.record.firstCluster, 2u);
      EXPECT_GE(+f.record.lastWrite.year, 2020);
      EXPECT_GE(+f.record.lastWrite.month, 1);
      EXPECT_EQ(+f.record.lastWrite.hundredths, 0);
      EXPECT_EQ(+f.record.lastAccess.hour, 0);
    } else if (f.name == "Long Name File.TXT") {
      EXPECT_EQ(f.shortName, "LONGNA~1.TXT");
    } else if (f.name == "Sub") {
      // FAT stores a size of 0 for folder entries.
      EXPECT_NE(+f.record.attributes & TWL_ATTR_FOLDER, 0u);
      EXPECT_EQ(+f.record.fileSize, 0u);
    }
  }
}

// "*.TXT" matches the lower-case "readme.txt", so matching ignores case. Neither Sub nor Deeper
// matches, yet the files inside them are still found.
TEST_P(FindOnEveryFatType, MaskSearchEntersEveryFolderWhetherOrNotItMatches) {
  const auto txt = FindAll(volume(), "", "*.TXT", true);
  EXPECT_EQ(Paths(txt), (std::set<std::string>{"readme.txt", "Long Name File.TXT", "Sub\\notes.txt",
                                               "Sub\\Deeper\\x.txt"}));
  // "?" stands for exactly one character, so notes.txt is left out. A search started in Sub still
  // reports paths from the root.
  const auto sub = FindAll(volume(), "Sub", "?.txt", true);
  EXPECT_EQ(Paths(sub), (std::set<std::string>{"Sub\\Deeper\\x.txt"}));
}

// A missing folder, a file, a path with ".." and a path with an empty part do not resolve to a
// folder. Each still returns a record, already at NO_MORE with an empty name and a size of 0, and
// that record must still be closed.
TEST_P(FindOnEveryFatType, MissingFolderGivesAFinishedRecordThatStaysFinished) {
  for (const char* folder : {"NoSuchFolder", "readme.txt", "Sub\\..\\Sub", "Sub\\\\Deeper"}) {
    TWLFindData* find = TWLFindFirstA(volume(), folder);
    ASSERT_NE(find, nullptr) << folder;
    EXPECT_EQ(+find->status, TWL_FIND_NO_MORE) << folder;
    EXPECT_EQ(FieldUtf8(find->displayName), "");
    EXPECT_EQ(+find->fileSize, 0u);
    TWLFindNext(find);
    EXPECT_EQ(+find->status, TWL_FIND_NO_MORE);
    TWLFindClose(find);
  }
}

TEST_P(FindOnEveryFatType, NextAfterTheEndChangesNothing) {
  // The mask matches exactly one entry, and the last argument 0 turns off recursion, so the second
  // step ends the search.
  TWLFindData* find = TWLFindFirstExA(volume(), "", "readme.txt", 0);
  ASSERT_NE(find, nullptr);
  ASSERT_EQ(+find->status, TWL_FIND_ENTRY);
  TWLFindNext(find);
  ASSERT_EQ(+find->status, TWL_FIND_NO_MORE);
  const TWLFindData before = *find;
  TWLFindNext(find);
  TWLFindNext(find);
  // memcmp compares every byte of the record, so any write by the extra steps would show.
  EXPECT_EQ(std::memcmp(&before, find, sizeof before), 0);
  TWLFindClose(find);
}

TEST_P(FindOnEveryFatType, WideFormsFindTheSame) {
  // "sub" in lower case opens Sub, so folder lookup ignores case too. The loop is capped at 100
  // steps so that a search that never ends cannot hang the test.
  TWLFindData* find = TWLFindFirstExW(volume(), u"sub", u"*", 0x100 | 1);
  ASSERT_NE(find, nullptr);
  size_t count = 0;
  for (; count < 100 && find->status == TWL_FIND_ENTRY; ++count) TWLFindNext(find);
  TWLFindClose(find);
  EXPECT_EQ(count, 4u);  // notes.txt, Deeper, x.txt, picture.jpg
  TWLFindData* plain = TWLFindFirstW(volume(), u"Empty");
  ASSERT_NE(plain, nullptr);
  // Even an empty subfolder holds its dot entries, so its first entry is ".".
  EXPECT_EQ(FieldUtf8(plain->displayName), ".");
  TWLFindClose(plain);
}

// The name generator makes the test names end in Fat12, Fat16 or Fat32.
INSTANTIATE_TEST_SUITE_P(Fat, FindOnEveryFatType, ::testing::ValuesIn(kGeometries),
                         [](const auto& info) {
                           return "Fat" + std::to_string(info.param.fatBits);
                         });

// The inner folder's path is 200 + 1 + 100 = 301 characters, too long for the record's folder
// text. The 200-character path of the outer folder still fits.
TEST(Find, FoldersWhosePathTheRecordCannotHoldAreListedButNotEntered) {
  vesp::fat_testing::TempDir folder;
  FatImage image(folder.Path(), 16, 16384);
  const std::string longName(200, 'n');
  ASSERT_TRUE(image.MakeFolder(longName));
  ASSERT_TRUE(image.MakeFolder(longName + "\\" + std::string(100, 'm')));
  ASSERT_TRUE(image.PutFile(longName + "\\" + std::string(100, 'm') + "\\f.txt", "f"));
  MountedImage mounted(image);
  // A cut folder path would name another folder: f.txt is never reported under one.
  EXPECT_TRUE(FindAll(mounted.handle(), "", "f.txt", true).empty());
  // The inner folder itself is still listed, under its outer folder.
  const auto found = FindAll(mounted.handle(), "", std::string(100, 'm'), true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].folder, longName);
}

// Each name of 60 long names needs several long-name entries, so the folder runs over several
// sectors. Names returns a set, so a size of 60 means that no entry came twice.
TEST(Find, ManyEntriesInOneFolderAreListedOnceEach) {
  vesp::fat_testing::TempDir folder;
  FatImage image(folder.Path(), 16, 16384);
  ASSERT_TRUE(image.MakeFolder("Many"));
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i)
    names.push_back("A rather long file name " + std::to_string(i) + ".dat");
  ASSERT_TRUE(image.PutFiles("Many", names, "x"));
  MountedImage mounted(image);
  const auto found = FindAll(mounted.handle(), "Many", "*.dat", false);
  EXPECT_EQ(found.size(), 60u);
  EXPECT_EQ(Names(found).size(), 60u);
}

}  // namespace

namespace {

// A volume over a source that can be told to fail, registered like any other.
class FaultyVolume {
 public:
  // The memory source stays with this object, while the fault-injecting layer over it passes to
  // the volume. That is why the destructor must unregister first.
  explicit FaultyVolume(const FatImage& image)
      : memory_(std::make_unique<vesp::fat_testing::MemorySectorSource>(image.Bytes())) {
    auto faulty = std::make_unique<vesp::fat_testing::FaultInjectingSource>(*memory_);
    // The raw pointer is kept before ownership moves away, so that tests can still switch faults
    // on and off.
    faults_ = faulty.get();
    auto volume = VespRawDetail::MountFatVolume(faulty.get());
    if (!volume) throw std::runtime_error("does not mount");
    volume->SetOwnedSource(std::move(faulty));
    handle_ = VespRawDetail::RegisterVolume(std::move(volume));
  }
  ~FaultyVolume() { VespRawDetail::UnregisterVolume(handle_); }  // before the memory goes
  TWLVolumeHandle handle() const { return handle_; }
  vesp::fat_testing::FaultInjectingSource& faults() { return *faults_; }

 private:
  std::unique_ptr<vesp::fat_testing::MemorySectorSource> memory_;
  vesp::fat_testing::FaultInjectingSource* faults_ = nullptr;
  TWLVolumeHandle handle_ = TWL_INVALID_VOLUME;
};

// With one sector per cluster, a folder of 62 entries with long names spans many clusters, so
// reading past the first few entries has to go back to the source.
TEST(Find, ReadFailureInAFolderEndsItsListingWithADiskError) {
  vesp::fat_testing::TempDir folder;
  FatImage image(folder.Path(), 16, 4096, {"-s", "1"});
  ASSERT_TRUE(image.MakeFolder("Big"));
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i)
    names.push_back("Entry with a long name " + std::to_string(i) + ".txt");
  ASSERT_TRUE(image.PutFiles("Big", names, "x"));
  FaultyVolume volume(image);

  TWLFindData* find = TWLFindFirstA(volume.handle(), "Big");
  ASSERT_NE(find, nullptr);
  size_t listed = 0;
  for (; listed < 5 && find->status == TWL_FIND_ENTRY; ++listed) TWLFindNext(find);
  volume.faults().FailRead(1, true);  // from now on every read fails
  // The cap of 1000 steps keeps a search that never ends from hanging the test.
  for (size_t step = 0; step < 1000 && find->status == TWL_FIND_ENTRY; ++step, ++listed)
    TWLFindNext(find);
  // Not a shorter folder: the listing ends failed, with the code as its status.
  EXPECT_EQ(+find->status, TWL_ERROR_DISK_IO);
  EXPECT_LT(listed, 62u);  // ".", ".." and 60 files: the failure cut it short
  // The failure is also recorded as the volume's last error.
  EXPECT_EQ(TWLGetLastError(volume.handle()), TWL_ERROR_DISK_IO);
  // Once failed, the search keeps its error status on later steps.
  TWLFindNext(find);
  EXPECT_EQ(+find->status, TWL_ERROR_DISK_IO);
  TWLFindClose(find);

  // Once the source reads again, a new search lists the whole folder.
  volume.faults().Heal();
  EXPECT_EQ(FindAll(volume.handle(), "Big", "*.txt", false).size(), 60u);
}

}  // namespace
