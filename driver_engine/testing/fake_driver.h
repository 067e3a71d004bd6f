// A scriptable fake of the driver for tests: listens on the device socket of the runtime
// folder the test set up ($XDG_RUNTIME_DIR/vesp/TarnwillowX), keeps every request it gets
// and answers each as the test's script says. Never linked into a product.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesp::driver::testing {

struct FakeRequest {
  uint32_t controlCode;
  std::vector<uint8_t> input;
  std::chrono::steady_clock::time_point receivedAt;  // when its frame was complete
};

struct FakeReply {
  bool success = true;
  int64_t bytesReturned = -1;  // -1: the whole record
  bool hangUp = false;         // close the connection instead of answering
};

class FakeDriver {
 public:
  // Answers the request in place (the record may be changed) and says how.
  using Script = std::function<FakeReply(uint32_t controlCode, std::vector<uint8_t>& record)>;

  // A script that answers the version request with version and fails everything else.
  static Script VersionOnly(uint32_t version);

  explicit FakeDriver(Script script);
  ~FakeDriver();
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  bool listening() const { return listenFd_ >= 0; }
  const std::string& socketPath() const { return socketPath_; }

  std::vector<FakeRequest> Requests() const;
  // The requests with this control code, in order.
  std::vector<FakeRequest> RequestsWith(uint32_t controlCode) const;
  size_t ConnectionCount() const;

 private:
  void Loop();
  bool ServeOne(int connection);

  Script script_;
  std::string socketPath_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  mutable std::mutex lock_;
  std::vector<FakeRequest> requests_;
  size_t connections_ = 0;
  std::thread thread_;
};

}  // namespace vesp::driver::testing
