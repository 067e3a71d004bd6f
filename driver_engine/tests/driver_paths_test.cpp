// How paths reach the driver, and the small path helpers beside the transfers.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "driver_engine/io/driver_io.h"
#include "driver_engine/io/driver_paths.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

// Returns an empty string when getcwd fails, for example when the working folder is longer than
// PATH_MAX; the expected absolute forms of relative paths are built from this value.
std::string WorkingFolder() {
  char folder[PATH_MAX];
  return getcwd(folder, sizeof folder) != nullptr ? folder : "";
}

// With uncForm true, a leading double backslash becomes "UNC\" followed by the rest; with it
// false, the double backslash is kept. Device names and absolute paths pass unchanged, and
// relative paths get the working folder and a slash in front.
TEST(RequestPaths, AreAbsoluteAndKeepDeviceAndUncNames) {
  struct Case {
    const char* path;
    bool uncForm;
    std::string expected;
  } cases[] = {
      {"/srv/c.twly", true, "/srv/c.twly"},
      {"\\Device\\Harddisk0\\Partition1", true, "\\Device\\Harddisk0\\Partition1"},
      {"\\\\server\\share\\c.twly", true, "UNC\\server\\share\\c.twly"},
      {"\\\\server\\share\\c.twly", false, "\\\\server\\share\\c.twly"},
      {"c.twly", true, WorkingFolder() + "/c.twly"},
      {"sub/c.twly", false, WorkingFolder() + "/sub/c.twly"},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestPathOf(c.path, c.uncForm), c.expected) << c.path;
  // Both a null and an empty path give a result that tests false.
  EXPECT_FALSE(RequestPathOf(nullptr, true));
  EXPECT_FALSE(RequestPathOf("", true));
  // A slash and 258 letters make 259 characters, which fit; one more letter, 260 characters, does
  // not.
  EXPECT_TRUE(RequestPathFits(("/" + std::string(258, 'a')).c_str(), true));
  EXPECT_FALSE(RequestPathFits(("/" + std::string(259, 'a')).c_str(), true));
  // A relative path that fits as typed may not fit once it is absolute.
  std::string relative(260 - WorkingFolder().size() - 1, 'r');
  // The typed path is 260 minus the folder length minus 1 characters, so the working folder, a
  // slash and the path make exactly 260, one more than fits.
  EXPECT_FALSE(RequestPathFits(relative.c_str(), true));
  // A name holding the byte 0xFF is refused even though it is short.
  EXPECT_FALSE(
      RequestPathFits("bad\xFF"
                      "name",
                      true));
}

TEST(PathHelpers, DevicePrefixIgnoresCaseAndUpperCaseCopyDoesNotChangeTheSource) {
  // The prefix is matched in any letter case but must be the whole word with a backslash, so
  // "\Devic" and the slash form fail, as does null.
  EXPECT_TRUE(HasDevicePrefix("\\device\\x"));
  EXPECT_TRUE(HasDevicePrefix("\\DEVICE"));
  EXPECT_FALSE(HasDevicePrefix("\\Devic"));
  EXPECT_FALSE(HasDevicePrefix("/Device/x"));
  EXPECT_FALSE(HasDevicePrefix(nullptr));
  const char source[] = "\\Device\\größe";
  // Only ASCII letters are raised: ö and ß stay as typed, so "größe" becomes "GRößE".
  EXPECT_EQ(UpperCaseCopy(source), "\\DEVICE\\GRößE");
  EXPECT_STREQ(source, "\\Device\\größe");
}

TEST(PathHelpers, FileExistsAndSize) {
  testing::TempEnvironment environment;
  std::string file = environment.Path("f.twly");
  // One byte written at offset 99999 makes a file of 100000 bytes.
  testing::WriteAt(file, 99999, "x");
  EXPECT_TRUE(FileExists(file.c_str()));
  // A folder counts as existing.
  EXPECT_TRUE(FileExists(environment.root().c_str()));
  EXPECT_FALSE(FileExists(environment.Path("missing").c_str()));
  EXPECT_FALSE(FileExists(nullptr));
  EXPECT_EQ(GetFileSize64(file.c_str()), 100000u);
  // A file that cannot be read reports size 0.
  EXPECT_EQ(GetFileSize64(environment.Path("missing").c_str()), 0u);
}

TEST(FormatAlias, CannotBeDefinedWithoutAPrivateRuntimeFolder) {
  testing::TempEnvironment environment;
  // A link in place of the runtime folder is refused, and with it the alias.
  std::filesystem::create_directories(environment.Path("elsewhere"));
  ASSERT_EQ(symlink(environment.Path("elsewhere").c_str(), environment.runtime().c_str()), 0);
  std::string name, devicePath;
  // With the runtime folder replaced by a link, the alias is refused with 6053, and the link's
  // target is left empty afterwards.
  EXPECT_EQ(DefineFormatAlias("\\Device\\Harddisk0\\Partition1", name, devicePath), 6053);
  // A null device path is also answered with 6053.
  EXPECT_EQ(DefineFormatAlias(nullptr, name, devicePath), 6053);
  EXPECT_TRUE(std::filesystem::is_empty(environment.Path("elsewhere")));
}

}  // namespace
}  // namespace vesp::driver
