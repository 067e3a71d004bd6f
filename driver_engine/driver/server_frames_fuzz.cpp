// Raw bytes on one connection to the driver, as any process of its user may send them:
// written into one end of a socket pair whose other end DriverServer::Serve answers, as it
// answers each accepted connection.
//
// What it reaches: the framing (a head cut short, an input length past the largest frame,
// a record cut short, several frames back to back, the end of the connection between and
// within frames), the receive buffer's wiping, the answer's bounds, and behind it every
// control code's record checks with the connection's own pinned files: file and sector
// requests name the two devices of a device map in a private folder, which lead to a
// data file and through a link to it. Mounts are refused (NoMountService): the request
// and mount targets drive those. Every answer that comes back is framed and no longer
// than the request it answers.
//
// Input: the bytes the connection carries (server_frames_fuzz.dict holds the control
// codes and record lengths).
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "driver_engine/driver/driver_server.h"
#include "driver_engine/driver/mount_service.h"
#include "driver_engine/driver/request_handler.h"
#include "driver_engine/protocol/driver_protocol.h"

namespace {

using namespace vesp::driver;

std::string g_folder;

void RemoveFolder() {
  std::error_code ignored;
  if (!g_folder.empty()) std::filesystem::remove_all(g_folder, ignored);
}

void WriteText(const std::string& path, const std::string& text) {
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// The private folder: a device map naming a data file and a link to it.
const std::string& DeviceMapPath() {
  static const std::string path = [] {
    struct stat shm {};
    std::string folder =
        std::string(stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp") +
        "/server-frames-fuzz-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) __builtin_trap();
    g_folder = folder;
    atexit(RemoveFolder);
    WriteText(folder + "/data.bin", std::string(8192, 'd'));
    symlink((folder + "/data.bin").c_str(), (folder + "/link.bin").c_str());
    const std::string map = folder + "/devices";
    WriteText(map, "device\t\\Device\\Harddisk0\\Partition1\t" + folder + "/data.bin\ttype=0x07\n" +
                       "device\t\\Device\\HarddiskVolume2\t" + folder + "/link.bin\n" +
                       "link\t\\DosDevices\\E:\t\\Device\\HarddiskVolume2\n");
    return map;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Written whole before the server reads: the socket's buffer takes it and the answers.
  if (size > 3 * vesp::driver::protocol::kMaxFrameInput) return 0;
  static RealHostFiles files;
  static NoMountService mounts;
  static RequestHandler handler(DeviceMapPath(), files, mounts);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) __builtin_trap();
  const int buffer = 1 << 20;
  setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(ends[0], data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) __builtin_trap();  // the buffer is larger than any input
    sent += size_t(n);
  }
  shutdown(ends[0], SHUT_WR);
  {
    // The server the driver runs, with no socket of its own: it serves the one end.
    DriverServer server("", handler);
    server.Serve(ends[1]);
  }
  // The answers: each a head and no more bytes than a frame's largest input.
  std::vector<uint8_t> answers;
  uint8_t chunk[4096];
  ssize_t n;
  while ((n = recv(ends[0], chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
    answers.insert(answers.end(), chunk, chunk + n);
  close(ends[0]);
  size_t at = 0;
  while (at < answers.size()) {
    vesp::driver::protocol::AnswerHead head;
    if (answers.size() - at < sizeof head) __builtin_trap();
    std::memcpy(&head, answers.data() + at, sizeof head);
    at += sizeof head;
    if (head.success > 1 || head.bytesReturned > vesp::driver::protocol::kMaxFrameInput ||
        (head.success == 0 && head.bytesReturned != 0) || answers.size() - at < head.bytesReturned)
      __builtin_trap();
    at += head.bytesReturned;
  }
  return 0;
}
