#include "driver_engine/protocol/frame_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "driver_engine/protocol/driver_protocol.h"
#include "platform/monotonic.h"
#include "platform/runtime_dir.h"

namespace vesp::driver::protocol {
namespace {

// Milliseconds left until the deadline, 0 when it has passed.
int Remaining(uint64_t deadlineNs) {
  uint64_t now = platform::MonotonicNanoseconds();
  if (now >= deadlineNs) return 0;
  return static_cast<int>((deadlineNs - now) / 1000000 + 1);
}

bool WaitFor(int fd, short events, uint64_t deadlineNs) {
  for (;;) {
    int wait = Remaining(deadlineNs);
    if (wait == 0) return false;
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    return (entry.revents & events) != 0 || (entry.revents & (POLLHUP | POLLERR)) != 0;
  }
}

uint64_t DeadlineAfter(int timeoutMs) {
  return platform::MonotonicNanoseconds() + static_cast<uint64_t>(timeoutMs) * 1000000u;
}

}  // namespace

bool SendAll(int fd, const void* data, size_t length, int timeoutMs) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t deadline = DeadlineAfter(timeoutMs);
  size_t done = 0;
  while (done < length) {
    ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool ReceiveAll(int fd, void* data, size_t length, int timeoutMs) {
  auto* bytes = static_cast<uint8_t*>(data);
  uint64_t deadline = DeadlineAfter(timeoutMs);
  size_t done = 0;
  while (done < length) {
    ssize_t n = recv(fd, bytes + done, length - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(fd, POLLIN, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::optional<PeerIdentity> PeerOf(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return std::nullopt;
  }
  return PeerIdentity{credentials.pid, credentials.uid};
}

bool PeerIsTrusted(int fd, bool rootAllowed) {
  std::optional<PeerIdentity> peer = PeerOf(fd);
  if (!peer) return false;
  return peer->uid == geteuid() || (rootAllowed && peer->uid == 0);
}

std::optional<std::string> DriverSocketPath() {
  std::optional<std::string> folder = platform::RuntimeDirectory();
  if (!folder) return std::nullopt;
  return *folder + "/" + kDeviceName;
}

}  // namespace vesp::driver::protocol
