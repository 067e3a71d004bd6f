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
#include "driver_engine/testing/mounting_test.h"

namespace vesp::driver {
namespace {

constexpr uint64_t kContainerKB = 1024;

void MakeContainer(const std::string& path, const char* password, const std::string& note) {
  std::filesystem::remove(path);
  uint64_t sizeKB = kContainerKB;
  const int32_t sparse = 0;
  ASSERT_EQ(CreateNewVolumeQuick(path.c_str(), password, &sizeKB, nullptr, TWL_CIPHER_AES256_XTS,
                                 &sparse, 0, 0, 0, 0, 0, 0),
            0);
  int32_t size = static_cast<int32_t>(note.size());
  ASSERT_EQ(TWLSetNamedProperty(path.c_str(), "note", note.data(), &size), 0);
}

[[maybe_unused]] std::string NoteOf(const std::string& path) {
  char value[64] = {};
  int32_t size = sizeof value;
  if (TWLGetNamedProperty(path.c_str(), "note", value, &size) != 0) return "";
  return std::string(value, static_cast<size_t>(size));
}

// The number at which the process holds the file (by its inode), -1 when it does not.
int DescriptorHolding(pid_t pid, const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return -1;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    struct stat held {};
    if (stat(entry.path().c_str(), &held) == 0 && held.st_dev == file.st_dev &&
        held.st_ino == file.st_ino) {
      return std::stoi(entry.path().filename());
    }
  }
  return -1;
}

// Holds `file` at descriptor `number` of this process while it lives, and puts back what
// was there.
class DescriptorAt {
 public:
  DescriptorAt(int number, const std::string& file) : number_(number) {
    saved_ = fcntl(number, F_DUPFD_CLOEXEC, 100);
    const int opened = open(file.c_str(), O_RDWR | O_CLOEXEC);
    held_ = opened >= 0 && dup2(opened, number) == number;
    if (opened >= 0 && opened != number) close(opened);
  }
  ~DescriptorAt() {
    if (saved_ >= 0) {
      dup2(saved_, number_);
      close(saved_);
    } else if (held_) {
      close(number_);
    }
  }
  bool held() const { return held_; }

 private:
  int number_;
  int saved_ = -1;
  bool held_ = false;
};

// A mount of the caller's descriptor mounts the caller's container, not the one the
// driver holds at that number.
class CallerPathsMount : public testing::MountingTest {
 protected:
  CallerPathsMount() : MountingTest(90) {}
};

TEST_F(CallerPathsMount, MountsTheCallersDescriptor) {
  const std::string mine = environment_.Path("a.twly");
  const std::string standIns = environment_.Path("b.twly");
  MakeContainer(mine, "pwA", "A");
  MakeContainer(standIns, "pwB", "B");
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
