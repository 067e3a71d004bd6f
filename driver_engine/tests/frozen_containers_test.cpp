// Containers written once by an outside writer (python3-cryptography, see
// crypto_core/testing/frozen/README.md) and kept as dumps: one per header version and
// cipher, each opened through both engines, the driverless one listing and reading its
// file, the driver engine (through the real stand-in) checking its password; and hostile
// headers, each refused by both with its code.
#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "crypto_core/testing/frozen/frozen_containers.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/test_environment.h"
#include "raw_engine/include/TWLRawEngine.h"

namespace vesp::driver {
namespace {

using vesp::testing::FrozenBytes;
using vesp::testing::FrozenContainer;
using vesp::testing::HostileHeader;
using vesp::testing::kFrozenContainers;
using vesp::testing::kFrozenFile;
using vesp::testing::kFrozenPassword;
using vesp::testing::kFrozenText;
using vesp::testing::kFrozenV2Containers;
using vesp::testing::kHostileHeaders;

// The driverless engine as the program loads it.
struct RawEngine {
#define TWL_ENGINE_FIELD(name) PFN_##name name = nullptr;
  TWL_RAW_ENGINE_EXPORTS(TWL_ENGINE_FIELD)
#undef TWL_ENGINE_FIELD
  bool Load() {
    // Never unloaded, as the program never unloads it.
    void* library =
        dlopen((testing::BinaryDir() + "/TWLRawEngine.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
#define TWL_ENGINE_BIND(name)                                 \
  name = reinterpret_cast<PFN_##name>(dlsym(library, #name)); \
  if (name == nullptr) return false;
    TWL_RAW_ENGINE_EXPORTS(TWL_ENGINE_BIND)
#undef TWL_ENGINE_BIND
    return true;
  }
};

// An ASCII name of a find record's packed UTF-16 field.
std::string AsciiName(const TWLFindData& record) {
  char16_t units[TWL_FIND_NAME_CHARS];
  std::memcpy(units, reinterpret_cast<const char*>(&record) + offsetof(TWLFindData, displayName),
              sizeof units);
  std::string name;
  for (size_t i = 0; i < TWL_FIND_NAME_CHARS && units[i] != 0; ++i)
    name += units[i] < 0x80 ? static_cast<char>(units[i]) : '?';
  return name;
}

class FrozenContainersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { loaded_ = raw_.Load(); }

  void SetUp() override {
    ASSERT_TRUE(loaded_) << dlerror();
    standIn_ = std::make_unique<testing::StandIn>(environment_);
    ASSERT_TRUE(standIn_->running());
  }

  // The container of `name` written out; empty when its dump cannot be read.
  std::string Unpack(const std::string& name) {
    const std::string bytes = FrozenBytes(name);
    if (bytes.empty()) return std::string();
    const std::string path = environment_.Path(name + ".twly");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static RawEngine raw_;
  static bool loaded_;
  testing::TempEnvironment environment_;
  std::unique_ptr<testing::StandIn> standIn_;
};

RawEngine FrozenContainersTest::raw_;
bool FrozenContainersTest::loaded_ = false;

TEST_F(FrozenContainersTest, EachVersionAndCipherOpensThroughBothEngines) {
  for (const FrozenContainer& c : kFrozenContainers) {
    SCOPED_TRACE(c.name);
    const std::string path = Unpack(c.name);
    ASSERT_FALSE(path.empty());

    int32_t error = -1;
    EXPECT_EQ(raw_.VespOpenA(path.c_str(), "wrong", 1, 0, 0, &error), TWL_INVALID_VOLUME);
    EXPECT_EQ(error, TWL_OPEN_WRONG_PASSWORD);
    const TWLVolumeHandle volume = raw_.VespOpenA(path.c_str(), kFrozenPassword, 1, 0, 0, &error);
    ASSERT_NE(volume, TWL_INVALID_VOLUME) << "open error " << error;
    EXPECT_EQ(error, TWL_OPEN_OK);
    TWLFindData* find = raw_.TWLFindFirstExA(volume, "", "*", 0);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(+find->status, TWL_FIND_ENTRY);
    EXPECT_EQ(AsciiName(*find), kFrozenFile);
    raw_.TWLFindNext(find);
    EXPECT_EQ(+find->status, TWL_FIND_NO_MORE) << "one file: " << AsciiName(*find);
    raw_.TWLFindClose(find);
    const TWLFileHandle file = raw_.TWLFileOpenA(volume, kFrozenFile, TWL_OPEN_READ);
    ASSERT_NE(file, TWL_INVALID_FILE);
    char text[128] = {};
    EXPECT_EQ(raw_.TWLFileRead(file, text, sizeof text), std::strlen(kFrozenText));
    EXPECT_STREQ(text, kFrozenText);
    raw_.TWLFileClose(file);
    raw_.VespClose(volume);

    EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), kFrozenPassword), 0);
    EXPECT_EQ(GetPasswordKind(path.c_str(), kFrozenPassword), 1024);
    EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "wrong"), 3);
  }
}

TEST_F(FrozenContainersTest, VersionTwoIsCheckedByTheDriverEngineAndNotOpenedDriverless) {
  for (const FrozenContainer& c : kFrozenV2Containers) {
    SCOPED_TRACE(c.name);
    const std::string path = Unpack(c.name);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), kFrozenPassword), 0);
    EXPECT_EQ(GetPasswordKind(path.c_str(), kFrozenPassword), 1024);
    EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), "wrong"), 3);
    int32_t error = -1;
    EXPECT_EQ(raw_.VespOpenA(path.c_str(), kFrozenPassword, 1, 0, 0, &error), TWL_INVALID_VOLUME);
    EXPECT_EQ(error, TWL_OPEN_WRONG_PASSWORD) << "its five slots hold no key";
  }
}

TEST_F(FrozenContainersTest, HostileHeadersAreRefusedWithTheirCodes) {
  for (const HostileHeader& h : kHostileHeaders) {
    SCOPED_TRACE(std::string(h.name) + ": " + h.what);
    const std::string path = Unpack(h.name);
    ASSERT_FALSE(path.empty());
    int32_t error = -1;
    EXPECT_EQ(raw_.VespOpenA(path.c_str(), kFrozenPassword, 1, 0, 0, &error), TWL_INVALID_VOLUME);
    EXPECT_EQ(error, h.openError);
    EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), kFrozenPassword), h.checkStatus);
  }
}

}  // namespace
}  // namespace vesp::driver
