// Containers written once by an outside writer (python3-cryptography, see
// crypto_core/testing/frozen/README.md) and kept as dumps: one per header version and
// cipher, each opened through both engines, the driverless one listing and reading its
// file, the driver engine (through the real stand-in) checking its password; and hostile
// headers, each refused by both with its code.
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "crypto_core/testing/frozen/frozen_containers.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/raw_engine_client.h"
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
  void SetUp() override {
    ASSERT_TRUE(raw_.loaded());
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

  // The driverless engine's open: the volume, or none with `error` set.
  TWLVolumeHandle Open(const std::string& path, const char* password, int32_t* error) {
    *error = -1;
    return raw_.Get<PFN_VespOpenA>("VespOpenA")(path.c_str(), password, 1, 0, 0, error);
  }

  testing::RawEngine raw_;
  testing::TempEnvironment environment_;
  std::unique_ptr<testing::StandIn> standIn_;
};

TEST_F(FrozenContainersTest, EachVersionAndCipherOpensThroughBothEngines) {
  for (const FrozenContainer& c : kFrozenContainers) {
    SCOPED_TRACE(c.name);
    const std::string path = Unpack(c.name);
    ASSERT_FALSE(path.empty());

    int32_t error = -1;
    EXPECT_EQ(Open(path, "wrong", &error), TWL_INVALID_VOLUME);
    EXPECT_EQ(error, TWL_OPEN_WRONG_PASSWORD);
    const TWLVolumeHandle volume = Open(path, kFrozenPassword, &error);
    ASSERT_NE(volume, TWL_INVALID_VOLUME) << "open error " << error;
    EXPECT_EQ(error, TWL_OPEN_OK);
    TWLFindData* find = raw_.Get<PFN_TWLFindFirstExA>("TWLFindFirstExA")(volume, "", "*", 0);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(+find->status, TWL_FIND_ENTRY);
    EXPECT_EQ(AsciiName(*find), kFrozenFile);
    raw_.Get<PFN_TWLFindNext>("TWLFindNext")(find);
    EXPECT_EQ(+find->status, TWL_FIND_NO_MORE) << "one file: " << AsciiName(*find);
    raw_.Get<PFN_TWLFindClose>("TWLFindClose")(find);
    raw_.Get<PFN_VespClose>("VespClose")(volume);
    EXPECT_EQ(raw_.GetFile(path, kFrozenFile, error, kFrozenPassword), kFrozenText);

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
    EXPECT_EQ(Open(path, kFrozenPassword, &error), TWL_INVALID_VOLUME);
    EXPECT_EQ(error, TWL_OPEN_WRONG_PASSWORD) << "its five slots hold no key";
  }
}

TEST_F(FrozenContainersTest, HostileHeadersAreRefusedWithTheirCodes) {
  for (const HostileHeader& h : kHostileHeaders) {
    SCOPED_TRACE(std::string(h.name) + ": " + h.what);
    const std::string path = Unpack(h.name);
    ASSERT_FALSE(path.empty());
    int32_t error = -1;
    EXPECT_EQ(Open(path, kFrozenPassword, &error), TWL_INVALID_VOLUME);
    EXPECT_EQ(error, h.openError);
    EXPECT_EQ(CheckTWLVolumePassword(path.c_str(), kFrozenPassword), h.checkStatus);
  }
}

}  // namespace
}  // namespace vesp::driver
