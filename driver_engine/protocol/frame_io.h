// Moving frames over the driver's stream socket, and checking who is on the other end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace vesp::driver::protocol {

// Sends every byte (MSG_NOSIGNAL: a closed peer is a failure, not a signal), waiting at
// most timeoutMs in all.
bool SendAll(int fd, const void* data, size_t length, int timeoutMs);

// Receives exactly length bytes within timeoutMs in all; false on end of stream, error or
// time-out.
bool ReceiveAll(int fd, void* data, size_t length, int timeoutMs);

// SendAll with a descriptor (when not -1) passed along with the first byte (SCM_RIGHTS):
// the receiver gets the very file the sender opened, whatever its path means elsewhere.
bool SendAllPassing(int fd, const void* data, size_t length, int timeoutMs, int passed);

// ReceiveAll that also takes a descriptor passed with the bytes into passed (close-on-exec).
// More than one descriptor, or ancillary data cut short, fails the receive (every
// descriptor that came is closed).
bool ReceiveAllTaking(int fd, void* data, size_t length, int timeoutMs, platform::UniqueFd& passed);

struct PeerIdentity {
  pid_t pid;
  uid_t uid;
};
std::optional<PeerIdentity> PeerOf(int fd);

// True when the peer runs as the effective user of this process, or as root when
// rootAllowed.
bool PeerIsTrusted(int fd, bool rootAllowed);

// The driver's socket: <runtime folder>/TarnwillowX; nullopt when the runtime folder is
// refused.
std::optional<std::string> DriverSocketPath();

}  // namespace vesp::driver::protocol
