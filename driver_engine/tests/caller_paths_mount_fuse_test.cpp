// A mount of /proc/self/fd/N or /dev/fd/N mounts the caller's container N, while the driver
// holds another container at its own descriptor N.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/io/driver_io.h"
#include "driver_engine/link/driver_link.h"
#include "driver_engine/testing/caller_descriptors.h"
#include "driver_engine/testing/mounting_test.h"

namespace vesp::driver {
namespace {

using testing::DescriptorAt;
using testing::DescriptorHolding;
using testing::MakeNotedContainer;

// A mount of the caller's descriptor mounts the caller's container, not the one the
// driver holds at that number.
class CallerPathsMount : public testing::MountingTest {
 protected:
  CallerPathsMount() : MountingTest(90) {}
};

TEST_F(CallerPathsMount, MountsTheCallersDescriptor) {
  const std::string mine = environment_.Path("a.twly");
  const std::string standIns = environment_.Path("b.twly");
  MakeNotedContainer(mine, "pwA", "A");
  MakeNotedContainer(standIns, "pwB", "B");
  DriverLink held;
  ASSERT_TRUE(OpenDriverDevice(held));
  ASSERT_TRUE(DriverFileIdentity(standIns.c_str(), held).has_value());
  const int number = DescriptorHolding(standIn_->pid(), standIns);
  ASSERT_GE(number, 0);
  for (const char* folder : {"/proc/self/fd/", "/dev/fd/"}) {
    SCOPED_TRACE(folder);
    const std::string path = folder + std::to_string(number);
    for (const int32_t option : {1, 0}) {
      {
        DescriptorAt at(number, mine);
        ASSERT_TRUE(at.held());
        // B's password would not open it: only A's does, read-only and read-write.
        EXPECT_EQ(Mount("F", path.c_str(), &option, "pwB"), TWL_STATUS_WRONG_PASSWORD);
        ASSERT_EQ(Mount("F", path.c_str(), &option, "pwA"), 0);
      }
      EXPECT_GE(DescriptorHolding(standIn_->pid(), mine), 0);
      const int32_t force = 1;
      EXPECT_EQ(UnMount("F", &force), 0);
    }
  }
}

}  // namespace
}  // namespace vesp::driver
