// The driver's answers as the engine reads them: a driver of the same user may answer
// anything. The target plays the driver on the device socket of a private runtime folder
// and answers each request as the input says.
//
// What it reaches: DriverLink::DeviceIo (answer heads with any success value and any
// count, counts above the caller's buffer, answers cut off after the head or inside the
// bytes, a hang-up before the answer), OpenDriverDevice's version check (a short answer,
// old versions, a refusal), and the mount job's exchanges that pass the driver's bytes on
// or read its status: the mounted-drives buffer, the password cache, the unmount with its
// busy retries. A failed exchange must close the link and never leave part of an answer
// in the caller's buffer.
//
// Input: answers, one per request, each [flags][count (2, when bit 4 is clear)][bytes]:
// flags bits 0-1 the success word (2 and 3 are no answer the driver gives), bit 2 hang up
// instead, bit 3 hang up after half the bytes, bit 4 the count is the request's own size,
// bit 5 the bytes are a repeated byte (the next one) rather than taken from the input.
// The input's end hangs up.
//
// Line coverage (llvm-cov, the fuzz flavour with coverage, 60 s from the seeds): no target
// read the driver's answers before (0 lines); now driver_link.cpp 71 of 80 lines (what is
// left: a refused socket path and a marker this system never sets) and the mount job's
// exchanges with the driver (mounted drives, password cache, unmount) 31 of 31. The mount
// request itself is left out: each failed exchange waits a quarter second to retry.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_engine/include/TWLEngineStatus.h"
#include "driver_engine/link/driver_link.h"
#include "driver_engine/mount/mount_job.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/protocol/frame_io.h"

namespace {

using namespace vesp::driver;
using namespace vesp::driver::protocol;

constexpr int kWaitMs = 5000;

class ScriptedDriver {
 public:
  bool Start() {
    char folder[] = "/tmp/driver-answers-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr) return false;
    folder_ = folder;
    setenv("XDG_RUNTIME_DIR", folder, 1);
    const std::optional<std::string> path = DriverSocketPath();
    if (!path || path->size() >= sizeof(sockaddr_un::sun_path)) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 ||
        bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 4) != 0) {
      return false;
    }
    std::thread([this] { Loop(); }).detach();
    return true;
  }

  void SetScript(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    script_.assign(data, data + size);
    at_ = 0;
  }

  const std::string& folder() const { return folder_; }

 private:
  void Loop() {
    for (;;) {
      const int connection = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      while (ServeOne(connection)) {}
      close(connection);
    }
  }

  uint8_t Take() { return at_ < script_.size() ? script_[at_++] : 0; }

  // One request and its answer; false: the connection is to be closed.
  bool ServeOne(int connection) {
    RequestHead head{};
    if (!ReceiveAll(connection, &head, sizeof head, kWaitMs) || head.inputLength > kMaxFrameInput)
      return false;
    std::vector<uint8_t> input(head.inputLength);
    if (!ReceiveAll(connection, input.data(), input.size(), kWaitMs)) return false;
    std::vector<uint8_t> answer;
    AnswerHead reply{};
    bool cut = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (at_ >= script_.size()) return false;
      const uint8_t flags = Take();
      if ((flags & 4) != 0) return false;
      reply.success = flags & 3;
      if ((flags & 16) != 0) {
        reply.bytesReturned = head.inputLength;
      } else {
        reply.bytesReturned = Take();
        reply.bytesReturned |= uint32_t(Take()) << 8;
      }
      cut = (flags & 8) != 0;
      // Only what the engine could take is sent: a count above its buffer is refused on
      // the head alone.
      const size_t sent = std::min<size_t>(reply.bytesReturned, kMaxFrameInput);
      if ((flags & 32) != 0) {
        answer.assign(sent, Take());
      } else {
        answer.resize(sent);
        for (uint8_t& byte : answer) byte = Take();
      }
    }
    if (!SendAll(connection, &reply, sizeof reply, kWaitMs)) return false;
    const size_t length = cut ? answer.size() / 2 : answer.size();
    if (!SendAll(connection, answer.data(), length, kWaitMs)) return false;
    return !cut;
  }

  std::string folder_;
  int listenFd_ = -1;
  std::mutex lock_;
  std::vector<uint8_t> script_;
  size_t at_ = 0;
};

ScriptedDriver* g_driver = nullptr;

void RemoveFolder() {
  std::error_code ignored;
  if (g_driver) std::filesystem::remove_all(g_driver->folder(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScriptedDriver driver;
  static const bool started = [] {
    g_driver = &driver;
    atexit(RemoveFolder);
    return driver.Start();
  }();
  if (!started) __builtin_trap();
  driver.SetScript(data, size);

  {
    DriverLink link;
    if (OpenDriverDevice(link)) {
      // A request whose answer is shorter than its output buffer, and one into no buffer.
      uint8_t output[64];
      std::memset(output, 0xA5, sizeof output);
      uint32_t returned = 0;
      const uint8_t input[16] = {1, 2, 3};
      const bool ok =
          link.DeviceIo(kIoctlFile, input, sizeof input, output, sizeof output, &returned);
      if (returned > sizeof output || (!link.IsOpen() && returned != 0)) __builtin_trap();
      if (!link.IsOpen() && !ok) {
        for (uint8_t byte : output) {
          if (byte != 0xA5) __builtin_trap();  // a failed exchange wrote into the buffer
        }
      }
      link.DeviceIo(kIoctlKillPasswordCache, nullptr, 0, nullptr, 0, &returned);
    } else if (link.IsOpen() || (link.status() != 16 && link.status() != 17)) {
      __builtin_trap();
    }
  }
  {
    MountJob job;
    std::vector<uint8_t> drives(kMountedDrivesBytes, 0);
    job.ListMountedDrives(drives.data());
    job.KillPasswordCache();
    const int32_t force = 0;
    job.UnmountDrive("E:", &force);
  }
  return 0;
}
