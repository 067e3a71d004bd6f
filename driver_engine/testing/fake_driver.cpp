/*
 * A fake driver that listens on a Unix stream socket at DriverSocketPath, with one thread running
 * Loop from construction to destruction. Loop polls a stop pipe, the listening socket and every
 * accepted connection, and hands each readable connection to ServeOne. ServeOne reads a
 * RequestHead and its record, logs it in requests_ under lock_, asks the script for a reply, and
 * sends an AnswerHead followed by the record. Requests and ConnectionCount read that shared state
 * under the same lock from the test's thread.
 */
#include "driver_engine/testing/fake_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/protocol/frame_io.h"

namespace vesp::driver::testing {

using namespace protocol;

FakeDriver::Script FakeDriver::VersionOnly(uint32_t version) {
  // Only a four-byte version record is answered: the version is copied into it, and the default
  // FakeReply succeeds with the whole record returned.
  return [version](uint32_t code, std::vector<uint8_t>& record) {
    if (code == kIoctlVersion && record.size() == 4) {
      std::memcpy(record.data(), &version, 4);
      return FakeReply{};
    }
    return FakeReply{false, 0, false};
  };
}

FakeDriver::FakeDriver(Script script) : script_(std::move(script)) {
  std::optional<std::string> path = DriverSocketPath();
  // On failure listenFd_ stays -1 and no thread starts, so listening() is false and the destructor
  // joins nothing.
  if (!path || pipe2(stopPipe_, O_CLOEXEC) != 0) return;
  socketPath_ = *path;
  // Removes a socket file an earlier run left behind, which bind would otherwise refuse.
  unlink(socketPath_.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 ||
      bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_, 8) != 0) {
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    return;
  }
  thread_ = std::thread([this] { Loop(); });
}

FakeDriver::~FakeDriver() {
  if (thread_.joinable()) {
    char stop = 1;
    (void)!write(stopPipe_[1], &stop, 1);
    thread_.join();
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
    unlink(socketPath_.c_str());
  }
  for (int fd : stopPipe_) {
    if (fd >= 0) close(fd);
  }
}

std::vector<FakeRequest> FakeDriver::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

std::vector<FakeRequest> FakeDriver::RequestsWith(uint32_t controlCode) const {
  std::vector<FakeRequest> matching;
  // Requests() returns a copy, so moving its entries out is harmless and keeps their order.
  for (FakeRequest& request : Requests()) {
    if (request.controlCode == controlCode) matching.push_back(std::move(request));
  }
  return matching;
}

size_t FakeDriver::ConnectionCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return connections_;
}

void FakeDriver::Loop() {
  std::vector<int> open;
  for (;;) {
    std::vector<pollfd> entries;
    entries.push_back({stopPipe_[0], POLLIN, 0});
    entries.push_back({listenFd_, POLLIN, 0});
    for (int fd : open) entries.push_back({fd, POLLIN, 0});
    // A timeout or EINTR leaves every revents zero, so the round only rebuilds the list.
    if (poll(entries.data(), entries.size(), 10000) < 0 && errno != EINTR) break;
    if (entries[0].revents != 0) break;
    if ((entries[1].revents & POLLIN) != 0) {
      int connection = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        open.push_back(connection);
        std::lock_guard<std::mutex> guard(lock_);
        ++connections_;
      }
    }
    for (size_t i = 2; i < entries.size(); ++i) {
      if (entries[i].revents == 0) continue;
      int fd = entries[i].fd;
      // One frame is served per wake-up; a failed or hung-up frame closes the connection and drops
      // it from the poll list.
      if (!ServeOne(fd)) {
        close(fd);
        std::erase(open, fd);
      }
    }
  }
  for (int fd : open) close(fd);
}

bool FakeDriver::ServeOne(int connection) {
  RequestHead head{};
  // The kMaxFrameInput bound keeps a bad head from sizing the record allocation.
  if (!ReceiveAll(connection, &head, sizeof head, 2000) || head.inputLength > kMaxFrameInput) {
    return false;
  }
  std::vector<uint8_t> record(head.inputLength);
  if (!ReceiveAll(connection, record.data(), record.size(), 2000)) return false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back({head.controlCode, record, std::chrono::steady_clock::now()});
  }
  FakeReply reply = script_(head.controlCode, record);
  if (reply.hangUp) return false;
  // For example, a 16-byte record with bytesReturned 24 is padded with zeros to 24 bytes and 24
  // are sent. With -1, all 16 bytes are sent.
  uint32_t returned = reply.bytesReturned < 0 ? static_cast<uint32_t>(record.size())
                                              : static_cast<uint32_t>(reply.bytesReturned);
  AnswerHead answer{reply.success ? 1u : 0u, returned};
  std::vector<uint8_t> output(record);
  output.resize(std::max<size_t>(output.size(), returned), 0);
  return SendAll(connection, &answer, sizeof answer, 2000) &&
         SendAll(connection, output.data(), returned, 2000);
}

}  // namespace vesp::driver::testing
