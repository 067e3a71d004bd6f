// Moving frames over the driver's stream socket, and checking who is on the other end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vesp::driver::protocol {

// Sends every byte (MSG_NOSIGNAL: a closed peer is a failure, not a signal), waiting at
// most timeoutMs in all.
bool SendAll(int fd, const void* data, size_t length, int timeoutMs);

// Receives exactly length bytes within timeoutMs in all; false on end of stream, error or
// time-out.
bool ReceiveAll(int fd, void* data, size_t length, int timeoutMs);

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
