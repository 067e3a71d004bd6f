// The open and close exports of TWLRawEngine.so as the program calls them, on containers
// that the core's builder makes from mkfs.fat images filled by mtools. What the engine
// reads must equal what mtype reads from the plain image, over a file and over HTTP.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto_core/testing/container_builder.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fat/testing/sector_sources.h"
#include "raw_engine/include/TWLRawEngine.h"
#include "raw_engine/source/testing/test_servers.h"

namespace {

namespace ft = vesp::fat_testing;
using VespRawDetail::testing::ServerKind;
using VespRawDetail::testing::TestServer;
using vesp::testing::ContainerRecipe;
using vesp::testing::MakeContainer;

constexpr const char* kPassword = "Geheim 42";

// The files every image holds, with their content.
std::map<std::string, std::vector<uint8_t>> Files() {
  std::map<std::string, std::vector<uint8_t>> files;
  files["README.TXT"] = std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'};
  std::vector<uint8_t> big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + i / 977);
  files["A long file name.dat"] = big;
  files["empty.bin"] = {};
  return files;
}

// The record is packed: its UTF-16 name sits at an odd offset and is copied out bytewise.
std::string DisplayName(const TWLFindData& find) {
  char16_t text[TWL_FIND_NAME_CHARS];
  std::memcpy(text, reinterpret_cast<const uint8_t*>(&find) + offsetof(TWLFindData, displayName),
              sizeof text);
  std::string s;
  for (size_t i = 0; i < TWL_FIND_NAME_CHARS && text[i] != 0; ++i)
    s.push_back(static_cast<char>(text[i]));
  return s;
}

std::vector<std::string> ListRoot(TWLVolumeHandle volume) {
  std::vector<std::string> names;
  TWLFindData* find = TWLFindFirstA(volume, "");
  if (find == nullptr) return names;
  for (int i = 0; i < 1000 && find->status == TWL_FIND_ENTRY; ++i) {
    if ((find->attributes & TWL_ATTR_VOLUME_LABEL) == 0) names.push_back(DisplayName(*find));
    TWLFindNext(find);
  }
  TWLFindClose(find);
  return names;
}

bool ReadEngineFile(TWLVolumeHandle volume, const std::string& path, std::vector<uint8_t>& out) {
  out.clear();
  const TWLFileHandle file = TWLFileOpenA(volume, path.c_str(), TWL_OPEN_READ);
  if (file == TWL_INVALID_FILE) return false;
  std::vector<uint8_t> chunk(65536);
  for (int i = 0; i < 100000; ++i) {
    const uint32_t n = TWLFileRead(file, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (n == 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
  TWLFileClose(file);
  return true;
}

class EngineOpenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ft::TempDir();
    ok_ = MakeImage("fat16.img", 16u << 20, {}) && MakeImage("fat12.img", 2u << 20, {}) &&
          MakeImage("fat32.img", 40u << 20, {"-F", "32", "-s", "1"}) &&
          MakeImage("big-sectors.img", 4u << 20, {"-S", "1024"});
    ft::WriteWholeFile(dir_->File("carrier.jpg"), std::vector<uint8_t>(70001, 0xD8));
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_TRUE(ok_); }

  static bool MakeImage(const std::string& name, uint64_t bytes,
                        const std::vector<std::string>& args) {
    const std::string image = dir_->File(name);
    if (!ft::MakeFatImage(image, bytes, args)) return false;
    for (const auto& [file, content] : Files()) {
      const std::string local = dir_->File("local.tmp");
      ft::WriteWholeFile(local, content);
      if (!ft::McopyIn(image, local, file)) return false;
    }
    return true;
  }

  static std::string Make(const std::string& image, ContainerRecipe recipe,
                          const std::string& name) {
    std::string error;
    const std::string out = dir_->File(name);
    EXPECT_TRUE(MakeContainer(recipe, dir_->File(image), out, &error)) << name << ": " << error;
    return out;
  }

  static ContainerRecipe Recipe(int32_t version, int32_t cipher, bool glued = false) {
    ContainerRecipe r;
    r.version = version;
    r.cipherCode = cipher;
    r.passwords = {{1, kPassword, 0}};
    if (glued) r.carrierPath = dir_->File("carrier.jpg");
    return r;
  }

  // The volume lists the image's files and reads each as mtype reads it from the image.
  static void ExpectVolumeEqualsImage(TWLVolumeHandle volume, const std::string& image) {
    ASSERT_NE(volume, TWL_INVALID_VOLUME);
    std::vector<std::string> names = ListRoot(volume);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (const auto& [file, content] : Files()) expected.push_back(file);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    for (const auto& name : expected) {
      const ft::ToolResult typed = ft::Mtype(dir_->File(image), name);
      ASSERT_EQ(typed.exitCode, 0) << name;
      std::vector<uint8_t> read;
      ASSERT_TRUE(ReadEngineFile(volume, name, read)) << name;
      EXPECT_TRUE(read == std::vector<uint8_t>(typed.output.begin(), typed.output.end())) << name;
    }
  }

  static ft::TempDir* dir_;
  static bool ok_;
};
ft::TempDir* EngineOpenTest::dir_ = nullptr;
bool EngineOpenTest::ok_ = false;

TEST_F(EngineOpenTest, EveryVersionAndCipherOpensGluedOrNot) {
  const std::pair<int32_t, int32_t> kinds[] = {{6, 12}, {6, 11}, {6, 99}, {5, 11},
                                               {5, 99}, {4, 11}, {4, 99}};
  for (const auto& [version, cipher] : kinds) {
    for (const bool glued : {false, true}) {
      if (glued && version == 4) continue;  // glued version-4 containers are not searched for
      const std::string name =
          "v" + std::to_string(version) + "c" + std::to_string(cipher) + (glued ? "g" : "");
      const std::string path = Make("fat16.img", Recipe(version, cipher, glued), name + ".twly");
      int32_t error = -1;
      const TWLVolumeHandle volume = VespOpenA(path.c_str(), kPassword, 1, 0, 0, &error);
      EXPECT_EQ(error, 0) << name;
      SCOPED_TRACE(name);
      ExpectVolumeEqualsImage(volume, "fat16.img");
      VespClose(volume);
    }
  }
}

TEST_F(EngineOpenTest, Fat12AndFat32VolumesOpen) {
  for (const std::string image : {"fat12.img", "fat32.img"}) {
    const std::string path = Make(image, Recipe(6, 12), image + ".twly");
    int32_t error = -1;
    const TWLVolumeHandle volume = VespOpenA(path.c_str(), kPassword, 0, 0, 0, &error);
    EXPECT_EQ(error, 0) << image;
    SCOPED_TRACE(image);
    ExpectVolumeEqualsImage(volume, image);
    VespClose(volume);
  }
}

TEST_F(EngineOpenTest, OpenErrorsComeBackThroughTheErrorPointer) {
  ContainerRecipe slot3 = Recipe(6, 12);
  slot3.passwords = {{3, kPassword, 0}};
  ContainerRecipe chance = Recipe(6, 11);
  chance.passwords = {{1, kPassword, 12}, {2, kPassword, 0}};  // slot 1's block names slot 3
  ContainerRecipe v2 = Recipe(2, 11);
  const std::string normal = Make("fat16.img", Recipe(6, 12), "errors.twly");
  const std::string slot3Path = Make("fat16.img", slot3, "slot3.twly");
  const std::string chancePath = Make("fat16.img", chance, "chance.twly");
  const std::string v2Path = Make("fat16.img", v2, "v2.twly");
  const std::string bigSectors = Make("big-sectors.img", Recipe(6, 12), "big-sectors.twly");
  ft::WriteWholeFile(dir_->File("noise.bin"), std::vector<uint8_t>(50000, 0x33));
  const std::string longPassword(101, 'x');
  struct Case {
    const char* name;
    std::string path;
    std::string password;
    int32_t readOnly;
    int32_t error;
    bool opens;
  };
  const Case cases[] = {
      {"missing file", dir_->File("none.twly"), kPassword, 1, 0, false},
      {"wrong password", normal, "falsch", 1, 3, false},
      {"password over 100 bytes", normal, longPassword, 1, 3, false},
      {"empty password does not mount", normal, "", 1, 0, false},
      {"no container in the file", dir_->File("noise.bin"), kPassword, 1, 13, false},
      {"slot 3 for writing", slot3Path, kPassword, 0, 40, false},
      {"slot 3 read-only", slot3Path, kPassword, 1, 0, true},
      {"only the low byte of readOnly counts", slot3Path, kPassword, 0x100, 40, false},
      {"a chance match moves on to the next slot", chancePath, kPassword, 0, 0, true},
      {"version 2 opens no slot", v2Path, kPassword, 1, 3, false},
      {"1024-byte sectors", bigSectors, kPassword, 1, 11, false},
  };
  for (const auto& c : cases) {
    int32_t error = -1;
    const TWLVolumeHandle volume =
        VespOpenA(c.path.c_str(), c.password.c_str(), c.readOnly, 0, 0, &error);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(volume != TWL_INVALID_VOLUME, c.opens) << c.name;
    VespClose(volume);
  }
  // A null error pointer is tolerated on success and on failure.
  EXPECT_EQ(VespOpenA(normal.c_str(), "falsch", 1, 0, 0, nullptr), TWL_INVALID_VOLUME);
  const TWLVolumeHandle volume = VespOpenA(normal.c_str(), kPassword, 1, 0, 0, nullptr);
  EXPECT_NE(volume, TWL_INVALID_VOLUME);
  VespClose(volume);
}

TEST_F(EngineOpenTest, TheContainerIsHeldWhileOpenAndFreeAfterClose) {
  const std::string path = Make("fat16.img", Recipe(6, 12), "held.twly");
  int32_t error = -1;
  const TWLVolumeHandle volume = VespOpenA(path.c_str(), kPassword, 0, 0, 0, &error);
  ASSERT_NE(volume, TWL_INVALID_VOLUME);
  EXPECT_EQ(VespOpenA(path.c_str(), kPassword, 1, 0, 0, &error), TWL_INVALID_VOLUME);
  EXPECT_EQ(error, TWL_OPEN_IN_USE) << "the refusal says the container is held";
  VespClose(volume);
  VespClose(volume);              // a closed handle does nothing
  VespClose(TWL_INVALID_VOLUME);  // nor does -1
  const TWLVolumeHandle again = VespOpenA(path.c_str(), kPassword, 0, 0, 0, &error);
  EXPECT_NE(again, TWL_INVALID_VOLUME);
  VespClose(again);
  // A wrong password leaves the file closed again at once.
  EXPECT_EQ(VespOpenA(path.c_str(), "falsch", 0, 0, 0, &error), TWL_INVALID_VOLUME);
  const TWLVolumeHandle third = VespOpenA(path.c_str(), kPassword, 0, 0, 0, &error);
  EXPECT_NE(third, TWL_INVALID_VOLUME);
  VespClose(third);
}

TEST_F(EngineOpenTest, WritesReachTheContainerEncryptedAndFsckStaysClean) {
  const std::string path = Make("fat16.img", Recipe(6, 12), "write.twly");
  int32_t error = -1;
  const TWLVolumeHandle volume = VespOpenA(path.c_str(), kPassword, 0, 0, 0, &error);
  ASSERT_NE(volume, TWL_INVALID_VOLUME);
  ASSERT_TRUE(TWLMakeDirectoryA(volume, "Neuer Ordner"));
  const TWLFileHandle file = TWLFileOpenA(volume, "Neuer Ordner\\notes.txt", TWL_OPEN_WRITE);
  ASSERT_NE(file, TWL_INVALID_FILE);
  const std::string text = "written through the engine\n";
  EXPECT_EQ(TWLFileWrite(file, text.data(), static_cast<uint32_t>(text.size())), text.size());
  TWLFileClose(file);
  VespClose(volume);

  // Nothing of the new text lies in the container in the clear.
  const auto raw = ft::ReadWholeFile(path);
  EXPECT_EQ(std::search(raw.begin(), raw.end(), text.begin(), text.end()), raw.end());

  vesp::testing::ExtractOptions options;
  options.password = kPassword;
  std::string message;
  const std::string plain = dir_->File("write-back.img");
  ASSERT_TRUE(vesp::testing::ExtractImage(path, options, plain, &message)) << message;
  std::string report;
  EXPECT_TRUE(ft::FsckClean(plain, &report)) << report;
  const ft::ToolResult typed = ft::Mtype(plain, "Neuer Ordner/notes.txt");
  EXPECT_EQ(typed.exitCode, 0);
  EXPECT_EQ(typed.output, text);
}

TEST_F(EngineOpenTest, Utf16FormsTakeUtf16PathAndPassword) {
  ContainerRecipe recipe = Recipe(6, 12);
  recipe.passwords = {{1,
                       "Gr\xF6\xDF"
                       "e",
                       0}};  // Windows-1252 bytes
  const std::string path = Make("fat16.img", recipe,
                                "gr\xC3\xB6\xC3\x9F"
                                "e.twly");
  std::u16string wide;
  for (char c : dir_->Path() + "/gr") wide.push_back(static_cast<unsigned char>(c));
  wide += u"\u00F6\u00DFe.twly";
  int32_t error = -1;
  const TWLVolumeHandle volume = VespOpenW(wide.c_str(), u"Gr\u00F6\u00DFe", 1, 0, 0, &error);
  EXPECT_EQ(error, 0);
  ExpectVolumeEqualsImage(volume, "fat16.img");
  VespClose(volume);
}

// A source of the host's: the engine owns it from the call on.
class TrackedSource : public ft::MemorySectorSource {
 public:
  TrackedSource(std::vector<uint8_t> image, bool* destroyed)
      : MemorySectorSource(std::move(image)), destroyed_(destroyed) {}
  ~TrackedSource() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

TEST_F(EngineOpenTest, OpenRawTakesOverTheSourceEitherWay) {
  EXPECT_EQ(VespOpenRaw(nullptr), TWL_INVALID_VOLUME);

  bool destroyed = false;
  EXPECT_EQ(VespOpenRaw(new TrackedSource(std::vector<uint8_t>(512 * 64, 0x11), &destroyed)),
            TWL_INVALID_VOLUME);
  EXPECT_TRUE(destroyed);

  destroyed = false;
  const TWLVolumeHandle volume =
      VespOpenRaw(new TrackedSource(ft::ReadWholeFile(dir_->File("fat12.img")), &destroyed));
  ExpectVolumeEqualsImage(volume, "fat12.img");
  EXPECT_FALSE(destroyed);
  VespClose(volume);
  EXPECT_TRUE(destroyed);
}

TEST_F(EngineOpenTest, WebAddressesReadAsTheSameFileOpenedLocally) {
  const std::string glued = Make("fat16.img", Recipe(6, 99, true), "web-glued.twly");
  const std::string plain = Make("fat16.img", Recipe(5, 11), "web.twly");
  auto nginx = TestServer::Start(ServerKind::kNginx, dir_->Path());
  ASSERT_NE(nginx, nullptr);
  const std::string login = "http://alice:s3cret@127.0.0.1:" + std::to_string(nginx->Port());
  for (const std::string& address :
       {nginx->Base() + "/files/web.twly", nginx->Base() + "/moved/web-glued.twly",
        login + "/auth/web.twly"}) {
    int32_t error = -1;
    const TWLVolumeHandle volume = VespOpenUrlA(address.c_str(), kPassword, 0, 0, 0, &error);
    EXPECT_EQ(error, 0) << address;
    SCOPED_TRACE(address);
    ExpectVolumeEqualsImage(volume, "fat16.img");
    // Read-only whatever the third argument says.
    EXPECT_FALSE(TWLMakeDirectoryA(volume, "nope"));
    VespClose(volume);
  }
  const std::string address = nginx->Base() + "/files/web.twly";
  const std::u16string wide(address.begin(), address.end());
  int32_t error = -1;
  const TWLVolumeHandle volume = VespOpenUrlW(wide.c_str(), u"Geheim 42", 1, 0, 0, &error);
  EXPECT_EQ(error, 0);
  ExpectVolumeEqualsImage(volume, "fat16.img");
  VespClose(volume);

  const std::string missing = nginx->Base() + "/files/none.twly";
  EXPECT_EQ(VespOpenUrlA(missing.c_str(), kPassword, 0, 0, 0, &error), TWL_INVALID_VOLUME);
  EXPECT_EQ(error, 16);
  EXPECT_EQ(VespOpenUrlA(address.c_str(), "falsch", 0, 0, 0, nullptr), TWL_INVALID_VOLUME);
  EXPECT_EQ(VespOpenUrlA("gopher://127.0.0.1/x", kPassword, 0, 0, 0, &error), TWL_INVALID_VOLUME);
  EXPECT_EQ(error, 14);
}

}  // namespace
