// The files of one connection to the driver. An operation of the engine (a password
// change, a property write, a header restore) reads a container's header and writes it
// back in several requests on one connection, each naming the file by its path; whoever
// can change a folder on that path could put another file (or a link to one) there between
// the requests. So each path is opened once, at the first request of the connection that
// names it, and every later request naming it is served from that same open file, and only
// while the path still leads to it. The path is walked one component at a time
// (platform/path_walk.h); a file reached through a link of another user's anywhere on the
// way, in a folder of the path as much as at its end, is only read: a link is written
// through only when the caller or root made it, and only while the path, walked again at
// each request, still reaches the file pinned through such links alone.
//
// The engine passes the file it opened itself along with the first request that names a
// path (Adopt): the path was walked in the caller's process, where /proc/self and
// /dev/fd mean the caller's descriptors, and the driver never walks it. A path the driver
// walks itself may pass no link of the proc file system: there it would mean the driver's
// own descriptors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "driver_engine/driver/request_handler.h"
#include "driver_engine/io/host_file.h"
#include "driver_engine/io/safe_open.h"

namespace vesp::driver {

class PinnedHostFiles final : public RealHostFiles {
 public:
  // More different files than one operation ever names are refused.
  static constexpr size_t kMaxFiles = 16;

  std::optional<uint32_t> Read(const std::string& hostPath, uint64_t offset, uint8_t* buffer,
                               uint32_t length) override;
  std::optional<uint32_t> Write(const std::string& hostPath, uint64_t offset, const uint8_t* data,
                                uint32_t length) override;
  std::optional<FileIdentity> Identity(const std::string& hostPath) override;
  // The engine's own open of the path: served as it is, never walked here (the path means
  // what it meant in the engine's process, where it was walked once); written only when
  // the engine opened it for writing.
  bool Adopt(const std::string& hostPath, platform::UniqueFd file) override;
  // These are one connection's files already.
  std::unique_ptr<HostFiles> ForConnection() override { return nullptr; }

 private:
  struct Pinned {
    HostFile file;
    FileIdentity identity;
    bool writable = false;
    bool adopted = false;  // passed by the engine: the path is not walked again
  };

  // The open file behind the path, opened now when this connection has not named it yet;
  // nullptr when it cannot be opened or the path leads elsewhere by now, and, forWrite,
  // when the file cannot be written or the path reaches it through a link of another's.
  Pinned* Pin(const std::string& hostPath, bool forWrite);

  std::map<std::string, Pinned> pinned_;
};

}  // namespace vesp::driver
