/*
 * Runs the store against a fresh folder under /tmp for each test, made by mkdtemp in SetUp and
 * deleted in TearDown. Stored bytes, file modes and folder contents are checked directly on disk.
 */
#include "platform/kv_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vesp::platform {
namespace {

namespace fs = std::filesystem;

class KvStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vesp-kv-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  std::string base_;
};

TEST_F(KvStoreTest, WritesAtomicallyIntoPrivateFiles) {
  KvStore store(base_ + "/Tarnwillow");
  ASSERT_TRUE(store.Write("Services/TWLE19/Value", "first"));
  // A 16-byte value with a zero byte inside shows that values are stored as raw bytes, not as C
  // strings.
  ASSERT_TRUE(store.Write("Services/TWLE19/Value", std::string("second\0with zero", 16)));
  EXPECT_EQ(store.Read("Services/TWLE19/Value"), std::string("second\0with zero", 16));
  struct stat info {};
  ASSERT_EQ(stat((base_ + "/Tarnwillow/Services/TWLE19/Value").c_str(), &info), 0);
  // Write sets mode 0600 on the temporary file before the rename, so the value file ends up
  // private.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Counting the entries checks that the rename left only the value file and no .tmp- file.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(base_ + "/Tarnwillow/Services/TWLE19")) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "no temporary file stays behind";
}

TEST_F(KvStoreTest, MissingKeysReadAsNothingAndRemoveIsIdempotent) {
  KvStore store(base_ + "/Tarnwillow");
  EXPECT_FALSE(store.Read("absent"));
  ASSERT_TRUE(store.Write("present", "x"));
  EXPECT_TRUE(store.Remove("present"));
  EXPECT_FALSE(store.Read("present"));
  EXPECT_TRUE(store.Remove("present"));
}

TEST_F(KvStoreTest, KeysCannotLeaveTheRoot) {
  // Each key breaks one rule: it is empty, has a "." or ".." part, has a leading, doubled or
  // trailing slash that gives an empty part, or has a character outside the allowed set.
  const char* bad[] = {"", "..", ".", "a/../b", "/abs", "a//b", "a/", "a\\b", "x\ny", "a/./b"};
  KvStore store(base_ + "/Tarnwillow");
  for (const char* key : bad) {
    EXPECT_FALSE(KvStore::IsValidKey(key)) << key;
    EXPECT_FALSE(store.Write(key, "v")) << key;
    EXPECT_FALSE(store.Read(key)) << key;
  }
  EXPECT_FALSE(KvStore::IsValidKey(std::string("a\0b", 3)));
  // Spaces are allowed inside a part.
  EXPECT_TRUE(KvStore::IsValidKey("Software/Tarnwillow/Vesp Zuvo"));
}

TEST_F(KvStoreTest, DoesNotFollowALinkedValueFile) {
  KvStore store(base_ + "/Tarnwillow");
  ASSERT_TRUE(store.Write("real", "secret"));
  ASSERT_EQ(symlink((base_ + "/Tarnwillow/real").c_str(), (base_ + "/Tarnwillow/link").c_str()), 0);
  // Read opens with O_NOFOLLOW, so the link is refused even though it points at a valid value
  // inside the root.
  EXPECT_FALSE(store.Read("link"));
}

TEST_F(KvStoreTest, DwordValuesAreTyped) {
  KvStore store(base_ + "/Tarnwillow");
  for (uint32_t value : {0u, 1u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
    ASSERT_TRUE(store.WriteDword("flags", value));
    EXPECT_EQ(store.ReadDword("flags"), value);
  }
  // These are refused for too few digits, a non-hex digit, another prefix and nine digits.
  const char* notDwords[] = {"1", "dword:1", "dword:0000000g", "qword:00000001", "dword:000000011"};
  for (const char* text : notDwords) {
    ASSERT_TRUE(store.Write("flags", text));
    EXPECT_FALSE(store.ReadDword("flags")) << text;
  }
}

TEST_F(KvStoreTest, UserStoreLivesUnderTheConfigFolder) {
  setenv("XDG_CONFIG_HOME", base_.c_str(), 1);
  EXPECT_EQ(KvStore::ForCurrentUser().root(), base_ + "/Tarnwillow");
  // XDG_CONFIG_HOME is unset so that ForCurrentUser falls back to HOME plus /.config.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", base_.c_str(), 1);
  EXPECT_EQ(KvStore::ForCurrentUser().root(), base_ + "/.config/Tarnwillow");
}

}  // namespace
}  // namespace vesp::platform
