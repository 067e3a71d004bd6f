// Entries other systems made under names the rule for new names refuses (a device name, a
// name ending in a dot, a double quote): through the exports they open for reading and
// for writing (flags 6, as the browser's import passes them), rename away and delete,
// while such a name is still refused where it would be made. fsck.fat -n after each row.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <set>
#include <string>

#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fat/testing/foreign_names.h"
#include "raw_engine/fsapi/testing/export_helpers.h"
#include "raw_engine/fsapi/testing/fat_image.h"
#include "raw_engine/fsapi/testing/mounted_image.h"

using namespace vesp::testing;
using vesp::fat_testing::ForeignContent;
using vesp::fat_testing::ForeignNames;

namespace {

enum class Step { kOpenWriteAndRenameAway, kDelete };

struct Row {
  std::string name;
  Step step;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name << (row.step == Step::kDelete ? " deleted" : " written, renamed away");
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (const std::string& name : ForeignNames()) {
    rows.push_back({name, Step::kOpenWriteAndRenameAway});
    rows.push_back({name, Step::kDelete});
  }
  return rows;
}

std::string ReadAll(TWLVolumeHandle v, const std::string& path) {
  const TWLFileHandle f = TWLFileOpenA(v, path.c_str(), TWL_OPEN_READ);
  if (f == TWL_INVALID_FILE) return "<does not open>";
  std::string bytes(4096, '\0');
  bytes.resize(TWLFileRead(f, bytes.data(), uint32_t(bytes.size())));
  TWLFileClose(f);
  return bytes;
}

class ExistingNames : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    image_ =
        std::make_unique<FatImage>(folder_.Path(), 16, 4096, std::vector<std::string>{"-s", "1"});
    ASSERT_TRUE(vesp::fat_testing::PutForeignNames(image_->path()));
    std::string report;
    ASSERT_TRUE(image_->IsClean(&report)) << "as the tools made it: " << report;
  }

  vesp::fat_testing::TempDir folder_;
  std::unique_ptr<FatImage> image_;
};

TEST_P(ExistingNames, OpenReadWriteRenameAwayAndDelete) {
  const Row& row = GetParam();
  const std::string& name = row.name;
  {
    MountedImage mounted(*image_);
    const TWLVolumeHandle v = mounted.handle();
    EXPECT_EQ(ReadAll(v, name), ForeignContent(name));
    EXPECT_EQ(TWLFileGetSizeA(v, name.c_str()), ForeignContent(name).size());
    if (row.step == Step::kOpenWriteAndRenameAway) {
      // Flags 6 open the existing file (and empty it, as they always do).
      const TWLFileHandle f = TWLFileOpenA(v, name.c_str(), TWL_OPEN_WRITE);
      ASSERT_NE(f, TWL_INVALID_FILE) << "error " << TWLGetLastError(v);
      const std::string text = "written again\n";
      EXPECT_EQ(TWLFileWrite(f, text.data(), uint32_t(text.size())), text.size());
      TWLFileClose(f);
      EXPECT_EQ(ReadAll(v, name), text);
      // The same through the UTF-16 form.
      const TWLFileHandle w = TWLFileOpenW(v, Utf16(name).c_str(), TWL_OPEN_WRITE);
      ASSERT_NE(w, TWL_INVALID_FILE) << "error " << TWLGetLastError(v);
      EXPECT_EQ(TWLFileWrite(w, text.data(), uint32_t(text.size())), text.size());
      TWLFileClose(w);
      EXPECT_TRUE(TWLRenameA(v, name.c_str(), "renamed away.txt")) << TWLGetLastError(v);
      EXPECT_EQ(ReadAll(v, "renamed away.txt"), text);
      // Giving the name back would make it: refused.
      EXPECT_FALSE(TWLRenameA(v, "renamed away.txt", name.c_str()));
      EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_INVALID_NAME);
    } else {
      EXPECT_TRUE(TWLFileDeleteA(v, name.c_str())) << TWLGetLastError(v);
      EXPECT_EQ(TWLFileGetSizeA(v, name.c_str()), 0xFFFFFFFFu);
    }
    // A new file of the name is still refused.
    EXPECT_EQ(TWLFileOpenA(v, name.c_str(), TWL_OPEN_WRITE), TWL_INVALID_FILE);
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_INVALID_NAME);
    EXPECT_FALSE(TWLMakeDirectoryA(v, name.c_str()));
    EXPECT_EQ(TWLGetLastError(v), TWL_ERROR_INVALID_NAME);
    mounted.Unmount();
  }
  std::string report;
  EXPECT_TRUE(image_->IsClean(&report)) << report;
  std::set<std::string> expected;
  for (const std::string& other : ForeignNames()) {
    if (other != name) expected.insert(other);
  }
  if (row.step == Step::kOpenWriteAndRenameAway) expected.insert("renamed away.txt");
  std::set<std::string> listed;
  for (const std::string& path : ToolPaths(image_->path())) {
    // mtools shows the long names it reads back; the dot of "trailing." it drops.
    listed.insert(path == "trailing" ? "trailing." : path);
  }
  EXPECT_EQ(listed, expected);
}

INSTANTIATE_TEST_SUITE_P(Names, ExistingNames, ::testing::ValuesIn(Rows()), [](const auto& info) {
  std::string id;
  for (char c : info.param.name) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return id + (info.param.step == Step::kDelete ? "_Delete" : "_OpenWriteRename");
});

}  // namespace
