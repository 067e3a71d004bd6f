// Containers that tell themselves apart by a note, and descriptors held at a chosen number:
// what tests of /proc/self/fd/N and /dev/fd/N need on the caller's side. Never linked into
// a product.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "driver_engine/include/TWLEngine.h"

namespace vesp::driver::testing {

inline constexpr uint64_t kNotedContainerKB = 1024;

// A new container at path whose named property "note" holds note.
inline void MakeNotedContainer(const std::string& path, const char* password,
                               const std::string& note) {
  std::filesystem::remove(path);
  uint64_t sizeKB = kNotedContainerKB;
  const int32_t sparse = 0;
  ASSERT_EQ(CreateNewVolumeQuick(path.c_str(), password, &sizeKB, nullptr, TWL_CIPHER_AES256_XTS,
                                 &sparse, 0, 0, 0, 0, 0, 0),
            0);
  int32_t size = static_cast<int32_t>(note.size());
  ASSERT_EQ(TWLSetNamedProperty(path.c_str(), "note", note.data(), &size), 0);
}

// The note of the container at path; empty when it has none or does not open.
inline std::string NoteOf(const std::string& path) {
  char value[64] = {};
  int32_t size = sizeof value;
  if (TWLGetNamedProperty(path.c_str(), "note", value, &size) != 0) return "";
  return std::string(value, static_cast<size_t>(size));
}

// The number at which the process holds the file (by its inode), -1 when it does not.
inline int DescriptorHolding(pid_t pid, const std::string& path) {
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
  DescriptorAt(const DescriptorAt&) = delete;
  DescriptorAt& operator=(const DescriptorAt&) = delete;
  bool held() const { return held_; }

 private:
  int number_;
  int saved_ = -1;
  bool held_ = false;
};

}  // namespace vesp::driver::testing
