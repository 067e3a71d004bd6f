// Many random operations on small volumes, checked against a model of what the volume
// must hold, then against fsck.fat and mtools.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <random>

#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/folder_entries.h"
#include "raw_engine/fat/testing/mounted_image.h"
#include "raw_engine/fat/testing/tree_listing.h"
#include "raw_engine/fat/volume_ops.h"

using namespace VespRawDetail;
using namespace vesp::fat_testing;

namespace {

// The expected state: each file's content by path, and every folder path, with the root as the
// empty string first.
struct Model {
  std::map<std::u16string, std::vector<uint8_t>> files;  // path -> content
  std::vector<std::u16string> folders{u""};
};

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  return folder.empty() ? name : folder + u"\\" + name;
}

// Renders the model in the form MdirTree is compared with: "::/" plus the slash-separated path,
// folders ending in "/", the root left out, all sorted.
std::vector<std::string> ModelTree(const Model& model) {
  std::vector<std::string> out;
  for (const auto& f : model.folders) {
    if (!f.empty()) {
      std::u16string p = f;
      std::replace(p.begin(), p.end(), u'\\', u'/');
      out.push_back("::/" + Utf8(p) + "/");
    }
  }
  for (const auto& [path, bytes] : model.files) {
    std::u16string p = path;
    std::replace(p.begin(), p.end(), u'\\', u'/');
    out.push_back("::/" + Utf8(p));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void RunRandomOps(const std::vector<std::string>& args, uint64_t bytes, uint32_t seed, int steps) {
  TempDir dir;
  const std::string image = dir.File("r.img");
  ASSERT_TRUE(MakeFatImage(image, bytes, args));
  MountedImage m;
  ASSERT_TRUE(m.Mount(ReadWholeFile(image)));
  FatVolume& v = m.Volume();
  Model model;
  std::mt19937 rng(seed);
  // All randomness comes from the seeded engine, so a failing seed replays the same steps.
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  const uint32_t cs = v.ClusterSize();
  for (int step = 0; step < steps; ++step) {
    // Seven operation kinds; each acts only when its precondition holds in the model, otherwise
    // the step does nothing. Writes take two of the seven values.
    const int op = int(pick(7));
    const std::u16string folder = model.folders[pick(model.folders.size())];
    // Forty numbers, a long or short stem, with or without an extension: the name pool stays small
    // so later steps hit existing paths.
    const std::u16string name = Utf16((pick(2) ? "file with a long name " : "F") +
                                      std::to_string(pick(40)) + (pick(2) ? ".txt" : ""));
    const std::u16string path = Join(folder, name);
    const bool exists = model.files.count(path) != 0;
    const bool isFolder =
        std::find(model.folders.begin(), model.folders.end(), path) != model.folders.end();
    if (op <= 1 && !isFolder) {  // write a new or existing file
      const std::vector<uint8_t> content =
          PatternBytes(pick(4) == 0 ? 0 : pick(3 * cs + 100), rng());
      ASSERT_TRUE(WriteFileThroughVolume(v, path, content, uint32_t(1 + pick(2 * cs)))) << step;
      model.files[path] = content;
    } else if (op == 2 && exists) {  // append or patch in the middle
      auto file = OpenFileStream(v, path, 1);
      ASSERT_TRUE(file);
      auto& content = model.files[path];
      // Offsets run up to the size inclusive, so a patch may start at the end and append.
      const uint32_t at = uint32_t(pick(content.size() + 1));
      const std::vector<uint8_t> patch = PatternBytes(1 + pick(cs + 10), rng());
      SeekFile(*file, int32_t(at), 0);
      ASSERT_TRUE(file->Write(patch.data(), uint32_t(patch.size())));
      // The model grows only when the patch runs past the current end, as the file does.
      if (content.size() < at + patch.size()) content.resize(at + patch.size());
      std::copy(patch.begin(), patch.end(), content.begin() + at);
    } else if (op == 3 && exists) {  // truncate
      auto file = OpenFileStream(v, path, 1);
      auto& content = model.files[path];
      const uint32_t at = uint32_t(pick(content.size() + 1));
      SeekFile(*file, int32_t(at), 0);
      ASSERT_TRUE(file->Truncate());
      content.resize(at);
    } else if (op == 4 && exists) {  // delete
      ASSERT_TRUE(DeleteEntry(v, path));
      model.files.erase(path);
    } else if (op == 5 && !exists && !isFolder && model.folders.size() < 8) {
      ASSERT_TRUE(MakeFolder(v, path)) << step;
      model.folders.push_back(path);
    } else if (op == 6 && exists) {  // rename or move
      const std::u16string target = model.folders[pick(model.folders.size())];
      const std::u16string renamed = Utf16("moved " + std::to_string(pick(1000)));
      // Either a move into another folder keeping the name, or a rename within the same folder; a
      // step whose target path is already taken is skipped before the volume is touched.
      if (pick(2) == 0 && target != folder) {
        const std::u16string to = Join(target, name);
        if (model.files.count(to) || std::count(model.folders.begin(), model.folders.end(), to))
          continue;
        ASSERT_TRUE(MoveEntry(v, path, target)) << step;
        model.files[to] = model.files[path];
      } else {
        const std::u16string to = Join(folder, renamed);
        if (model.files.count(to) || std::count(model.folders.begin(), model.folders.end(), to))
          continue;
        ASSERT_TRUE(RenameEntry(v, path, renamed)) << step;
        model.files[to] = model.files[path];
      }
      model.files.erase(path);
    }
  }
  // After the steps, every file is read back through the mounted volume, then the saved image is
  // checked by fsck.fat, listed with mdir and copied out with mcopy.
  for (const auto& [path, content] : model.files) {
    std::vector<uint8_t> got;
    ASSERT_TRUE(ReadFileThroughVolume(v, path, &got)) << Utf8(path);
    EXPECT_EQ(got, content) << Utf8(path);
  }
  ASSERT_TRUE(m.Save(image));
  std::string report;
  EXPECT_TRUE(FsckClean(image, &report)) << report;
  EXPECT_EQ(MdirTree(image), ModelTree(model));
  // Everything out in one mcopy, then file by file.
  const std::string out = dir.File("out");
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  if (!model.files.empty() || model.folders.size() > 1) {
    ASSERT_EQ(RunTool({"mcopy", "-s", "-n", "-i", image, "::/*", out}).exitCode, 0);
  }
  for (const auto& [path, content] : model.files) {
    std::u16string p = path;
    std::replace(p.begin(), p.end(), u'\\', u'/');
    EXPECT_EQ(ReadWholeFile(out + "/" + Utf8(p)), content) << Utf8(p);
  }
}

}  // namespace

TEST(RandomOperations, Fat12KeepsWhatTheModelSays) {
  // FAT12 on 1 MiB over three seeds of 600 steps; FAT16 below uses 4 MiB and FAT32 40 MiB.
  for (uint32_t seed : {1u, 2u, 3u}) RunRandomOps({"-F", "12"}, 1u << 20, seed, 600);
}
TEST(RandomOperations, Fat16KeepsWhatTheModelSays) {
  for (uint32_t seed : {4u, 5u}) RunRandomOps({"-F", "16", "-s", "1"}, 4u << 20, seed, 600);
}
TEST(RandomOperations, Fat32KeepsWhatTheModelSays) {
  RunRandomOps({"-F", "32", "-s", "1"}, 40u << 20, 6, 400);
}
