/*
 * Moves whole frames over the driver's stream socket with non-blocking sends and receives. Each
 * loop retries on EINTR, waits with poll on EAGAIN, and gives up once one deadline, fixed when the
 * call starts, has passed. SendAllPassing and ReceiveAllTaking carry one descriptor as SCM_RIGHTS
 * ancillary data on the same kind of loop, and the sending side hands whatever bytes its first
 * sendmsg left over to SendAll. PeerOf and PeerIsTrusted read the peer's credentials from the
 * socket, and DriverSocketPath builds the socket's path from the runtime folder.
 */
#include "driver_engine/protocol/frame_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver_engine/protocol/driver_protocol.h"
#include "platform/monotonic.h"
#include "platform/runtime_dir.h"

namespace vesp::driver::protocol {
namespace {

// Milliseconds left until the deadline, 0 when it has passed.
int Remaining(uint64_t deadlineNs) {
  uint64_t now = platform::MonotonicNanoseconds();
  if (now >= deadlineNs) return 0;
  // The added millisecond rounds up, so a deadline less than 1 ms away still gives a wait of 1,
  // never 0; for example 2.5 ms left gives 2 + 1 = 3.
  return static_cast<int>((deadlineNs - now) / 1000000 + 1);
}

bool WaitFor(int fd, short events, uint64_t deadlineNs) {
  for (;;) {
    int wait = Remaining(deadlineNs);
    // A passed deadline fails without polling; after EINTR the wait is recomputed from the same
    // deadline, so interruptions never lengthen the total wait.
    if (wait == 0) return false;
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // A hang-up or error counts as ready, so the caller's next send or receive reports the failure
    // itself instead of waiting out the deadline.
    return (entry.revents & events) != 0 || (entry.revents & (POLLHUP | POLLERR)) != 0;
  }
}

uint64_t DeadlineAfter(int timeoutMs) {
  return platform::MonotonicNanoseconds() + static_cast<uint64_t>(timeoutMs) * 1000000u;
}

// Room for the ancillary data of a few descriptors, so that a sender that passes more than
// one is seen (and refused) rather than cut short unnoticed.
constexpr size_t kMostDescriptorsSeen = 4;
union DescriptorSpace {
  cmsghdr align;
  // Overlaying cmsghdr gives the buffer the alignment that CMSG_FIRSTHDR expects.
  char bytes[CMSG_SPACE(sizeof(int) * kMostDescriptorsSeen)];
};

// Takes the descriptors out of a received message: false when more than one came along with
// what was received so far, or the ancillary data was cut short.
bool TakeDescriptors(msghdr& message, platform::UniqueFd& passed) {
  bool fine = (message.msg_flags & MSG_CTRUNC) == 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The payload is cmsg_len minus the bare header length; a header carrying two descriptors
    // gives a count of 2. Each descriptor is wrapped at once, so a surplus one is closed when its
    // UniqueFd leaves scope.
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int descriptor = -1;
      std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof descriptor);
      platform::UniqueFd taken(descriptor);
      // Only the first descriptor is kept. Any later one fails the receive, even one that arrives
      // in a later recvmsg of the same receive.
      if (passed.ok()) {
        fine = false;
      } else {
        passed = std::move(taken);
      }
    }
  }
  return fine;
}

}  // namespace

bool SendAllPassing(int fd, const void* data, size_t length, int timeoutMs, int passed) {
  // With no descriptor, this is plain SendAll. A descriptor with zero bytes returns false, because
  // no byte would carry it.
  if (passed < 0 || length == 0) return passed < 0 && SendAll(fd, data, length, timeoutMs);
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    iovec part{const_cast<uint8_t*>(bytes), length};
    DescriptorSpace space{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = space.bytes;
    // Only room for one descriptor is declared, although the buffer is larger.
    message.msg_controllen = CMSG_SPACE(sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
    // MSG_DONTWAIT keeps the call from blocking past the deadline; MSG_NOSIGNAL turns a closed
    // peer into an error instead of SIGPIPE.
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // The descriptor went with the first byte; the rest is plain.
      const size_t done = static_cast<size_t>(n);
      // The rest gets only the time left on this call's deadline. When that is 0, SendAll still
      // sends what the socket takes at once, but fails at the first EAGAIN.
      return done == length || SendAll(fd, bytes + done, length - done, Remaining(deadline));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
}

bool ReceiveAllTaking(int fd, void* data, size_t length, int timeoutMs,
                      platform::UniqueFd& passed) {
  auto* bytes = static_cast<uint8_t*>(data);
  uint64_t deadline = DeadlineAfter(timeoutMs);
  size_t done = 0;
  while (done < length) {
    iovec part{bytes + done, length - done};
    DescriptorSpace space{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = space.bytes;
    message.msg_controllen = sizeof space.bytes;
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive.
    ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n > 0) {
      // Descriptors are checked before the bytes are counted, so a surplus descriptor fails the
      // receive even though its data came.
      if (!TakeDescriptors(message, passed)) return false;
      done += static_cast<size_t>(n);
      continue;
    }
    // Zero bytes means end of stream: the peer closed before the whole length arrived.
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
  // The size check refuses an answer that did not fill the whole ucred.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return std::nullopt;
  }
  return PeerIdentity{credentials.pid, credentials.uid};
}

bool PeerIsTrusted(int fd, bool rootAllowed) {
  std::optional<PeerIdentity> peer = PeerOf(fd);
  if (!peer) return false;
  // The peer is judged by user id alone: this process's effective user, or user 0 when
  // rootAllowed.
  return peer->uid == geteuid() || (rootAllowed && peer->uid == 0);
}

std::optional<std::string> DriverSocketPath() {
  std::optional<std::string> folder = platform::RuntimeDirectory();
  if (!folder) return std::nullopt;
  // The socket's file name is the device name itself.
  return *folder + "/" + kDeviceName;
}

}  // namespace vesp::driver::protocol
