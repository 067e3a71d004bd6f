// DriverLink: the engine's record of one use of the driver device, and the one way any
// part of the engine sends a control request to the driver.
//
//   DriverLink link;                       // closed; marker "supported"
//   if (!OpenDriverDevice(link)) return link.status();   // 16, 17 or 102
//   protocol::FileRequest request{...};
//   uint32_t returned = 0;
//   bool ok = link.Send(protocol::kIoctlFile, request, &returned);
//
// Opening connects to the driver's socket in the runtime folder, refuses a driver that
// runs as another user (root excepted) and checks the driver's version. A link lives no
// longer than the export call that made it; its destructor closes it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "platform/unique_fd.h"

namespace vesp::driver {

class DriverLink {
 public:
  DriverLink();
  ~DriverLink();
  DriverLink(const DriverLink&) = delete;
  DriverLink& operator=(const DriverLink&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int32_t status() const { return status_; }
  void set_status(int32_t status) { status_ = status; }
  int32_t marker() const { return marker_; }

  // Connects to the device without the version check: true when a trusted driver took the
  // connection.
  bool Connect();
  void Close();

  // One control request with separate input and output buffers. Output receives the bytes
  // the driver returns (at most outputLength); bytesReturned, when given, their count,
  // also when the driver reports failure. False on a closed link, a failed exchange (the
  // link is then closed) or a request the driver reports as failed.
  //
  // A file, sector or identity request whose host path the connection has not named yet
  // carries the file itself (link/passed_file.h), opened here; one the caller cannot open
  // fails unsent, unless the path leads nowhere for the caller (the driver then finds
  // nothing either, or answers for a file of its own, as a fake does). A later request
  // naming the path is served from that file, and is sent only while the path, walked
  // here again, still leads to it, and, for a write, through the caller's or root's links
  // alone. Every mount request carries its container.
  bool DeviceIo(uint32_t controlCode, const void* input, uint32_t inputLength, void* output,
                uint32_t outputLength, uint32_t* bytesReturned = nullptr);

  // A record sent and answered in place, with its full size in both directions.
  template <typename Record>
  bool Send(uint32_t controlCode, Record& record, uint32_t* bytesReturned = nullptr) {
    return DeviceIo(controlCode, &record, sizeof(Record), &record, sizeof(Record), bytesReturned);
  }

  // The process id of the driver on the other end (from the socket's credentials), -1
  // when closed.
  pid_t DriverPid() const { return driverPid_; }

 private:
  // The file to pass along with the request (left closed when none); false when the
  // request must not be sent. path receives the host path it was opened for.
  bool FileToPass(uint32_t controlCode, const void* input, uint32_t inputLength,
                  platform::UniqueFd& file, std::string& path);

  struct PassedFile {
    dev_t device;
    ino_t inode;
  };

  int fd_ = -1;
  std::map<std::string, PassedFile> passed_;  // host paths whose file went to this connection
  int32_t status_ = 0;
  int32_t marker_;
  pid_t driverPid_ = -1;
};

// Opens the link as the engine's operations need it: already open: status 0; marker not
// 12: 102; no driver to connect to: 17; version request failed: 17; version 6416 or
// lower: 16 (the link is closed again in both cases); else 0 with the link open.
bool OpenDriverDevice(DriverLink& link);

}  // namespace vesp::driver
