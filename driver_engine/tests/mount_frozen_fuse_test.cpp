// The frozen containers (crypto_core/testing/frozen) mounted through the real stand-in and
// FUSE: each header version and cipher serves its file to an ordinary read, and unmounts
// clean.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "crypto_core/testing/frozen/frozen_containers.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/mounting_test.h"

namespace vesp::driver {
namespace {

using vesp::testing::FrozenContainer;
using vesp::testing::kFrozenPassword;

// The suite is parameterised over the frozen-container table; each instance mounts one container
// as F.
class MountFrozenTest : public testing::MountingTest,
                        public ::testing::WithParamInterface<FrozenContainer> {
 protected:
  // 90 is the same value the FUSE suite passes as its watchdog seconds.
  MountFrozenTest() : MountingTest(90) {}
};

TEST_P(MountFrozenTest, ServesItsFileAndUnmountsClean) {
  const std::string bytes = vesp::testing::FrozenBytes(GetParam().name);
  // An unknown name yields no bytes, so the test fails here instead of mounting an empty file.
  ASSERT_FALSE(bytes.empty());
  const std::string container = environment_.Path("frozen.twly");
  // The ofstream temporary is destroyed, which flushes and closes the file, at the end of this
  // statement, before Mount opens the container.
  std::ofstream(container, std::ios::binary) << bytes;
  int32_t option = 0;
  ASSERT_EQ(Mount("F", container.c_str(), &option, kFrozenPassword), 0);
  EXPECT_EQ(testing::ReadFile(Drive('F') + "/" + vesp::testing::kFrozenFile),
            vesp::testing::kFrozenText);
  // Unmounts F and checks the container with the frozen password, using out.img as the extracted
  // image.
  UnmountAndCheck("F", container, kFrozenPassword, environment_.Path("out.img"));
}

INSTANTIATE_TEST_SUITE_P(Containers, MountFrozenTest,
                         ::testing::ValuesIn(vesp::testing::kFrozenContainers),
                         [](const ::testing::TestParamInfo<FrozenContainer>& info) {
                           // Each instance is named after its container. GoogleTest requires these
                           // names to be unique and made only of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vesp::driver
