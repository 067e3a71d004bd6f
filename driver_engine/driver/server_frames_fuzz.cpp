// Raw bytes on one connection to the driver, as any process of its user may send them:
// written into one end of a socket pair whose other end DriverServer::Serve answers (on a
// thread of its own, as it answers each accepted connection) while they are sent.
//
// What it reaches: the framing (a head cut short, an input length past the largest frame,
// a record cut short, several frames back to back, the end of the connection between and
// within frames), frames whose bytes come in pieces with a pause after each (the server has
// taken all that was sent and waits for the rest of a head or record), a peer that has
// stopped reading (each answer fails to go out and ends the connection), the receive
// buffer's wiping, the answer's bounds, and behind it every
// control code's record checks with the connection's own pinned files: file and sector
// requests name the two devices of a device map in a private folder, which lead to a
// data file and through a link to it. Mounts are refused (NoMountService): the request
// and mount targets drive those. Every answer that comes back is framed and no longer
// than the request it answers.
//
// A frame that stalls for the whole frame time-out (ten seconds) is left to the server's
// tests: one per input would leave the fuzzer a handful of inputs a minute.
//
// Input: [how it is sent] then the bytes the connection carries (server_frames_fuzz.dict
// holds the control codes and record lengths). The first byte's low four bits give the
// size of the pieces (0 all at once, n: 2^(n-1) bytes, waiting after each until the server
// has taken it), bit 4 a peer that reads no answer.
//
// Line coverage (llvm-cov, clang 14, the fuzz flavour with coverage, 60 s from the seeds,
// then the corpus replayed; 2026-12-17): DriverServer::Serve and its receive buffer
// (driver_server.cpp from the buffer on) 44 of 46 lines, the two left being a connection
// whose pinned files cannot be had; SendAll and ReceiveAll (frame_io.cpp) 54 of 58, left:
// a send that waits for room (the socket's buffer takes every answer) and a receive error
// other than the peer's end. The rest of driver_server.cpp (Listen, Run, Accept: 48 of 158
// lines for the file) is the socket's, which the driver's tests run.
#include <linux/sockios.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "driver_engine/driver/driver_server.h"
#include "driver_engine/driver/mount_service.h"
#include "driver_engine/driver/request_handler.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "platform/monotonic.h"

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

// Waits until the server has taken every byte sent on `end` (or has closed its end, which
// drops them), bounded so that a server stuck elsewhere still shows as a time-out.
void WaitUntilTaken(int end) {
  const uint64_t deadline = vesp::platform::MonotonicNanoseconds() + 20'000'000'000u;
  int queued = 0;
  while (ioctl(end, SIOCOUTQ, &queued) == 0 && queued > 0 &&
         vesp::platform::MonotonicNanoseconds() < deadline)
    sched_yield();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The socket's buffers take every input and its answers.
  if (size < 1 || size > 1 + 3 * vesp::driver::protocol::kMaxFrameInput) return 0;
  const unsigned pieceBits = data[0] & 15;
  const size_t piece = pieceBits == 0 ? size : size_t{1} << (pieceBits - 1);
  const bool deaf = (data[0] & 0x10) != 0;
  ++data;
  --size;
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
  if (deaf) shutdown(ends[0], SHUT_RD);
  // The server the driver runs, with no socket of its own: it serves the one end.
  DriverServer server("", handler);
  std::thread serving([&server, end = ends[1]] { server.Serve(end); });
  size_t sent = 0;
  while (sent < size) {
    const size_t want = std::min(piece, size - sent);
    const ssize_t n = send(ends[0], data + sent, want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;  // the server has ended the connection
    sent += size_t(n);
    if (sent < size) WaitUntilTaken(ends[0]);
  }
  shutdown(ends[0], SHUT_WR);
  serving.join();
  if (deaf) {
    close(ends[0]);
    return 0;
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
