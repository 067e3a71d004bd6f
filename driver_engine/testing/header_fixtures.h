// Fixtures for the tests of the header operations (passwords, named properties): the
// engine's process-wide set-up, a FAT image made by mkfs.fat and mtools, a container of it
// from the core's builder, and a fake driver that serves the files its requests name with
// faults the test chooses. Never linked into a product.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crypto_core/format/random_pool.h"
#include "crypto_core/testing/container_builder.h"
#include "driver_engine/create/testing/run_tool.h"
#include "driver_engine/link/supported_marker.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/protocol/record_path.h"
#include "driver_engine/testing/fake_driver.h"

namespace vesp::driver::testing {

// What util.so's load does: the supported marker and a running entropy pool.
class EngineSetUp : public ::testing::Environment {
 public:
  void SetUp() override {
    SetSupportedMarker(kMarkerSupported);
    ASSERT_EQ(crypto::StartRandomPool(), 0);
  }
  void TearDown() override { crypto::StopRandomPool(); }
};

// A FAT12 image of sizeKB made by mkfs.fat with one file copied in by mtools.
inline std::string MakeFatImage(const std::string& folder, const std::string& name,
                                int sizeKB = 1024) {
  using creation::testing::RunTool;
  const std::string image = folder + "/" + name;
  const std::string note = folder + "/" + name + ".note";
  {
    int fd = open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string text = "contents of " + name + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  auto made = RunTool({"mkfs.fat", "-C", image, std::to_string(sizeKB)});
  EXPECT_EQ(made.exitCode, 0) << made.output;
  auto copied = RunTool({"mcopy", "-i", image, note, "::/NOTE.TXT"});
  EXPECT_EQ(copied.exitCode, 0) << copied.output;
  unlink(note.c_str());
  return image;
}

inline bool MakeContainerFile(const vesp::testing::ContainerRecipe& recipe,
                              const std::string& image, const std::string& out,
                              vesp::testing::ContainerFacts* facts = nullptr) {
  std::string error;
  bool made = vesp::testing::MakeContainer(recipe, image, out, &error, facts);
  EXPECT_TRUE(made) << error;
  return made;
}

// Which transfer a fake answers: its control code, direction, offset and length.
struct Transfer {
  uint32_t controlCode;
  uint32_t operation;
  uint64_t offset;
  uint32_t length;
};

// A driver that serves file and sector requests from the host files their paths name
// (absolute paths only), names their files (by lstat), answers the version request with
// 6500, fails everything else, and
// fails a transfer when the test's predicate says so.
inline FakeDriver::Script ServeFiles(std::function<bool(const Transfer&)> fails) {
  return [fails](uint32_t code, std::vector<uint8_t>& record) -> FakeReply {
    using namespace protocol;
    if (code == kIoctlVersion && record.size() == 4) {
      uint32_t version = 6500;
      std::memcpy(record.data(), &version, 4);
      return FakeReply{};
    }
    auto serve = [&](auto& request, uint32_t maxLength) -> FakeReply {
      std::optional<std::string> path = DecodeRecordPath(request.path);
      uint64_t offset = uint64_t{request.offsetHigh} << 32 | request.offsetLow;
      Transfer transfer{code, request.operation, offset, request.length};
      if (!path || request.length == 0 || request.length > maxLength || fails(transfer)) {
        return FakeReply{false, 0, false};
      }
      bool write = request.operation == kOperationWrite;
      int fd = open(path->c_str(), (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
      if (fd < 0) return FakeReply{false, 0, false};
      ssize_t done = write ? pwrite(fd, request.data, request.length, static_cast<off_t>(offset))
                           : pread(fd, request.data, request.length, static_cast<off_t>(offset));
      close(fd);
      request.bytesDone = done > 0 ? static_cast<uint32_t>(done) : 0;
      std::memcpy(record.data(), &request, sizeof request);
      return FakeReply{};
    };
    if (code == kIoctlFileIdentity && record.size() == sizeof(FileIdentityRecord)) {
      FileIdentityRecord asked{};
      std::memcpy(&asked, record.data(), sizeof asked);
      std::optional<std::string> path = DecodeRecordPath(asked.path);
      struct stat info {};
      if (!path || lstat(path->c_str(), &info) != 0) return FakeReply{false, 0, false};
      asked.device = info.st_dev;
      asked.inode = info.st_ino;
      std::memcpy(record.data(), &asked, sizeof asked);
      return FakeReply{};
    }
    if (code == kIoctlFile && record.size() == sizeof(FileRequest)) {
      auto request = std::make_unique<FileRequest>();
      std::memcpy(request.get(), record.data(), sizeof(FileRequest));
      return serve(*request, kMaxFileRequestData);
    }
    if (code == kIoctlSector && record.size() == sizeof(SectorRequest)) {
      auto request = std::make_unique<SectorRequest>();
      std::memcpy(request.get(), record.data(), sizeof(SectorRequest));
      return serve(*request, kSectorBytes);
    }
    return FakeReply{false, 0, false};
  };
}

}  // namespace vesp::driver::testing
