// Big folders through the real stand-in and FUSE, whose mount holds the names of the
// folders in use in memory: after creations, deletions, renames in one folder and across
// folders (replacing ones included), names in another case and folders made, removed and
// made again inside big folders, what the mount shows is what the model of the row says,
// and once unmounted what mtools lists of the image is the same, and fsck.fat -n finds
// the volume clean. Each row has a volume of its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/mounting_test.h"
#include "driver_engine/testing/test_environment.h"
#include "raw_engine/fat/testing/tree_listing.h"

namespace vesp::driver {
namespace {

using testing::BinaryDir;
using testing::MountsUnder;
using testing::ReadFile;
using testing::RunBounded;
using testing::StandIn;
using testing::TempEnvironment;
using testing::Tool;
using testing::Upper;
using testing::WriteFile;

constexpr int kWatchdogSeconds = 240;
const char kPassword[] = "big folders";

// What the volume must hold: by the path in upper case (as the volume compares names), the
// path as shown and, for a file, its bytes.
struct Model {
  struct Item {
    std::string shown;
    bool folder = false;
    std::string bytes;
  };
  std::map<std::string, Item> items;

  bool Has(const std::string& path) const { return items.count(Upper(path)) != 0; }
  // The listing as `mdir -/ -b` prints it.
  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    for (const auto& [key, item] : items)
      out.push_back("::/" + item.shown + (item.folder ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The same listing of the mounted drive, through readdir.
void ListMounted(const std::string& drive, const std::string& relative,
                 std::vector<std::string>& out, int depth = 0) {
  ASSERT_LT(depth, 8);
  DIR* listing = opendir((drive + "/" + relative).c_str());
  ASSERT_NE(listing, nullptr) << relative;
  std::vector<std::string> folders;
  // Bounded: no folder of these rows holds more than a few thousand entries.
  for (int i = 0; i < 20000; ++i) {
    const dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat info {};
    EXPECT_EQ(stat((drive + "/" + path).c_str(), &info), 0) << path;
    const bool folder = S_ISDIR(info.st_mode);
    out.push_back("::/" + path + (folder ? "/" : ""));
    if (folder) folders.push_back(path);
  }
  closedir(listing);
  for (const std::string& folder : folders) ListMounted(drive, folder, out, depth + 1);
}

// A row: what it does to the drive, with the model kept alongside.
struct Row {
  const char* name;
  std::function<void(const std::string& drive, Model& model, std::mt19937& rng)> run;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// A long name whose short name needs a numeric tail, in a folder of many such names.
std::string ManyName(int i) { return "A file of many in one folder " + std::to_string(i) + ".dat"; }

void Create(const std::string& drive, Model& model, const std::string& path,
            const std::string& bytes) {
  ASSERT_TRUE(WriteFile(drive + "/" + path, bytes)) << path;
  auto [it, made] = model.items.try_emplace(Upper(path), Model::Item{path, false, bytes});
  if (!made) it->second.bytes = bytes;
}

void MakeFolder(const std::string& drive, Model& model, const std::string& path) {
  ASSERT_EQ(mkdir((drive + "/" + path).c_str(), 0700), 0) << path;
  model.items[Upper(path)] = Model::Item{path, true, {}};
}

void Fill(const std::string& drive, Model& model, const std::string& folder, int count) {
  MakeFolder(drive, model, folder);
  for (int i = 0; i < count; ++i) {
    Create(drive, model, folder + "/" + ManyName(i), std::to_string(i) + "\n");
    if (::testing::Test::HasFatalFailure()) return;
  }
}

void Remove(const std::string& drive, Model& model, const std::string& path) {
  const bool folder = model.items.at(Upper(path)).folder;
  ASSERT_EQ(folder ? rmdir((drive + "/" + path).c_str()) : unlink((drive + "/" + path).c_str()), 0)
      << path;
  model.items.erase(Upper(path));
}

// A rename as a local file system makes it: a file landing on one replaces it and takes
// the name as the target showed it (the entry it lands on keeps its names).
void Rename(const std::string& drive, Model& model, const std::string& from,
            const std::string& to) {
  ASSERT_EQ(rename((drive + "/" + from).c_str(), (drive + "/" + to).c_str()), 0)
      << from << " -> " << to;
  Model::Item moved = model.items.at(Upper(from));
  auto landed = model.items.find(Upper(to));
  if (Upper(from) == Upper(to)) {
    moved.shown = to;
  } else {
    moved.shown = landed != model.items.end() ? landed->second.shown : to;
    model.items.erase(Upper(from));
  }
  model.items[Upper(to)] = moved;
}

const Row kRows[] = {
    {"FirstMiddleAndLastEntriesOfABigFolder",
     [](const std::string& drive, Model& model, std::mt19937&) {
       // Entries at the start, in the middle and at the end of a folder many clusters long:
       // each is found, read, renamed within the folder and out of it, and deleted.
       Fill(drive, model, "big", 3000);
       MakeFolder(drive, model, "elsewhere");
       for (const int at : {0, 1500, 2999}) {
         const std::string path = "big/" + ManyName(at);
         EXPECT_EQ(ReadFile(drive + "/" + path), std::to_string(at) + "\n") << path;
         struct stat info {};
         ASSERT_EQ(stat((drive + "/" + Upper(path)).c_str(), &info), 0) << path;
         EXPECT_EQ(info.st_size, off_t(std::to_string(at).size() + 1));
         const std::string renamed = "big/renamed " + std::to_string(at) + ".txt";
         Rename(drive, model, path, renamed);
         EXPECT_EQ(ReadFile(drive + "/" + renamed), std::to_string(at) + "\n");
         EXPECT_NE(stat((drive + "/" + path).c_str(), &info), 0) << path;
         Rename(drive, model, "big/" + ManyName(at + (at == 2999 ? -1 : 1)),
                "elsewhere/" + ManyName(at));
         Remove(drive, model, "big/" + ManyName(at + (at == 2999 ? -2 : 2)));
         EXPECT_NE(stat((drive + "/big/" + ManyName(at + (at == 2999 ? -2 : 2))).c_str(), &info),
                   0);
       }
     }},
    {"CreatesAndDeletesInOneFolder",
     [](const std::string& drive, Model& model, std::mt19937& rng) {
       Fill(drive, model, "big", 1500);
       for (int i = 0; i < 1500; i += 3) Remove(drive, model, "big/" + ManyName(i));
       // Names made again after their entries went, and new ones behind the end.
       for (int i = 0; i < 1800; i += 6)
         Create(drive, model, "big/" + ManyName(i), "again " + std::to_string(rng() % 100) + "\n");
       for (int i = 0; i < 1500; i += 7) {
         if (model.Has("big/" + ManyName(i))) Remove(drive, model, "big/" + ManyName(i));
       }
     }},
    {"NamesInAnotherCaseAreOneEntry",
     [](const std::string& drive, Model& model, std::mt19937&) {
       Fill(drive, model, "big", 1200);
       for (int i = 0; i < 1200; i += 50) {
         const std::string path = "big/" + ManyName(i);
         const std::string upper = drive + "/" + Upper(path);
         struct stat info {};
         ASSERT_EQ(stat(upper.c_str(), &info), 0) << upper;
         // O_EXCL under another spelling: the name is taken.
         errno = 0;
         EXPECT_EQ(open(upper.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), -1);
         EXPECT_EQ(errno, EEXIST);
         // Appending under another spelling keeps what the file held.
         ASSERT_TRUE(WriteFile(upper, "more\n", O_APPEND));
         model.items[Upper(path)].bytes += "more\n";
         // A change of case of every tenth.
         if (i % 100 == 0) Rename(drive, model, path, "big/" + Upper(ManyName(i)));
       }
       // A name missing under every spelling stays missing, a new one is one entry.
       struct stat info {};
       EXPECT_NE(stat((drive + "/big/NOT THERE.DAT").c_str(), &info), 0);
       Create(drive, model, "big/Not There.dat", "now\n");
       EXPECT_EQ(ReadFile(drive + "/big/NOT THERE.DAT"), "now\n");
     }},
    {"RenamesAcrossBigFolders",
     [](const std::string& drive, Model& model, std::mt19937& rng) {
       Fill(drive, model, "one", 900);
       Fill(drive, model, "two", 900);
       for (int step = 0; step < 600; ++step) {
         const bool fromOne = rng() % 2 == 0;
         const std::string from =
             std::string(fromOne ? "one/" : "two/") + ManyName(int(rng() % 900));
         if (!model.Has(from)) continue;
         const std::string into =
             rng() % 3 == 0 ? (fromOne ? "one/" : "two/") : (fromOne ? "two/" : "one/");
         // Onto a name there (replacing it, in any case), or a new one.
         const int n = int(rng() % 1200);
         const std::string name = rng() % 2 == 0 ? ManyName(n) : Upper(ManyName(n));
         Rename(drive, model, from, into + name);
         if (::testing::Test::HasFatalFailure()) return;
       }
     }},
    {"FoldersComeAndGoInBigFolders",
     [](const std::string& drive, Model& model, std::mt19937& rng) {
       Fill(drive, model, "big", 800);
       for (int round = 0; round < 40; ++round) {
         const std::string folder = "big/Folder of round " + std::to_string(round % 7);
         if (model.Has(folder)) {
           const std::string inner = folder + "/inside.txt";
           if (model.Has(inner)) Remove(drive, model, inner);
           if (rng() % 2 == 0) {
             Remove(drive, model, folder);
           } else {
             MakeFolder(drive, model, "other" + std::to_string(round));
             Rename(drive, model, folder, "other" + std::to_string(round) + "/moved");
           }
         } else {
           MakeFolder(drive, model, folder);
           Create(drive, model, folder + "/inside.txt", "round " + std::to_string(round) + "\n");
         }
         Create(drive, model, "big/" + ManyName(800 + round), "late\n");
       }
     }},
};

class MountBigFoldersTest : public testing::MountingTest,
                            public ::testing::WithParamInterface<Row> {
 protected:
  MountBigFoldersTest() : MountingTest(kWatchdogSeconds) {}
};

TEST_P(MountBigFoldersTest, ShowsWhatTheModelSaysAndMtoolsAgrees) {
  // FAT16 with 512-byte clusters: a folder of a thousand long names spans hundreds of
  // clusters and grows by one every few entries.
  const std::string image = environment_.Path("plain.img");
  const std::string container = environment_.Path("big.twly");
  ASSERT_EQ(RunBounded({Tool("mkfs.fat"), "-C", "-F", "16", "-s", "1", image, "16384"}), 0);
  ASSERT_TRUE(testing::MakeContainer(image, container, kPassword));
  int32_t option = 0;
  ASSERT_EQ(Mount("F", container.c_str(), &option, kPassword), 0);
  const std::string drive = environment_.runtime() + "/F";

  Model model;
  std::mt19937 rng(35);
  GetParam().run(drive, model, rng);
  ASSERT_FALSE(HasFatalFailure());

  std::vector<std::string> mounted;
  ListMounted(drive, "", mounted);
  std::sort(mounted.begin(), mounted.end());
  EXPECT_EQ(mounted, model.Tree());
  for (const auto& [key, item] : model.items) {
    if (!item.folder) {
      EXPECT_EQ(ReadFile(drive + "/" + item.shown), item.bytes) << item.shown;
    }
  }

  const std::string out = environment_.Path("out.img");
  ASSERT_NO_FATAL_FAILURE(UnmountAndCheck("F", container, kPassword, out, 120));
  EXPECT_EQ(vesp::fat_testing::MdirTree(out), model.Tree());
}

INSTANTIATE_TEST_SUITE_P(Rows, MountBigFoldersTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vesp::driver
