// Feeds arbitrary records to the driver's request handling. The first byte sets up the
// connection's round (below); the next picks the control code (or, above the known ones,
// is a raw code with the given length); the rest is the record. File and sector requests
// are served from real files in a private folder through the connection's pinned files,
// as the driver serves them; mount, unmount, list and drive-view requests reach the real
// mount service.
//
// What it reaches: every control code's record checks and answers. For the known codes
// the input's next three bytes set the fields a short input would not reach or could not
// make valid: operation, length and path of file and sector records (thousands of bytes
// long); the path of volume-info, file-identity and path-check records and both paths of
// symlink records, so that they can succeed; and for mount records the drive index, the password's
// length, the path and the offset, so that the mount service's own checks (drive index, password
// length, path, offset, the container's header) run. Paths come from a table of host files in a
// private folder, mapped device names, links and aliases: a regular file, a file reached through a
// link (read, never written), a dangling link, a file inside a linked folder, a folder, a FIFO and
// a missing file. The request is handled up to four times on one connection, a read turned into a
// write or back, and between the rounds the file may be replaced under its name or the link pointed
// elsewhere, so that PinnedHostFiles serves, refuses and re-checks its pinned files as a
// connection's later requests meet them.
//
// Input: [round: repeats (2 bits), flip read/write, replace the file, re-point the link]
// [code][control (3) for the known codes][record...]
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver_engine/driver/mount_service.h"
#include "driver_engine/driver/pinned_files.h"
#include "driver_engine/driver/request_handler.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/protocol/record_path.h"

namespace {

using namespace vesp::driver;

constexpr uint32_t kCodes[] = {
    protocol::kIoctlMount,       protocol::kIoctlMountedDrives, protocol::kIoctlUnmount,
    protocol::kIoctlFile,        protocol::kIoctlVersion,       protocol::kIoctlKillPasswordCache,
    protocol::kIoctlVolumeInfo,  protocol::kIoctlSymlink,       protocol::kIoctlProcessorCount,
    protocol::kIoctlSector,      protocol::kIoctlPathCheck,     protocol::kIoctlDriveView,
    protocol::kIoctlFileIdentity};

// Everything on disk lives in one private folder (in memory where the machine has
// /dev/shm), removed when the run ends: the device map, the mount root, the host files
// that file and sector requests read and write, and those that mount requests name (a
// header without a matching password, junk, a folder). No request can reach a container
// that opens, so no mount ever reaches the kernel (twldriver_mount_fuzz mounts).
struct Environment {
  std::string folder;
  std::string deviceMap;
  std::vector<std::string> paths;
};

Environment* g_environment = nullptr;

void RemoveEnvironment() {
  if (g_environment == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(g_environment->folder, ignored);
}

void WriteText(const std::string& path, const std::string& text) {
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

constexpr size_t kDataBytes = 16384;

// The file requests' file as each input first finds it.
const std::string& DataBytes() {
  static const std::string bytes = [] {
    std::string b(kDataBytes, 0);
    for (size_t i = 0; i < b.size(); ++i) b[i] = char(i * 7 + (i >> 9));
    return b;
  }();
  return bytes;
}

void ResetData(const std::string& path) { WriteText(path, DataBytes()); }

std::string ReadText(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

Environment& SetUp() {
  static Environment environment;
  struct stat shm {};
  std::string folder =
      std::string(stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp") +
      "/request-fuzz-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) __builtin_trap();
  environment.folder = folder;
  g_environment = &environment;
  atexit(RemoveEnvironment);
  const std::string& f = environment.folder;
  std::string header(16384, '\0');
  header.replace(0, 6, std::string("TWL6\0\x0c", 6));
  WriteText(f + "/header.twl", header);
  WriteText(f + "/junk.twl", std::string(8192, 'j'));
  mkdir((f + "/folder").c_str(), 0700);
  mkdir((f + "/mnt").c_str(), 0700);
  ResetData(f + "/data.bin");
  ResetData(f + "/folder/inner.bin");
  symlink((f + "/data.bin").c_str(), (f + "/link.bin").c_str());
  symlink((f + "/missing.bin").c_str(), (f + "/dangling.bin").c_str());
  symlink((f + "/folder").c_str(), (f + "/linked").c_str());
  mkfifo((f + "/fifo").c_str(), 0600);
  environment.deviceMap = f + "/devices";
  WriteText(environment.deviceMap,
            "device\t\\Device\\Harddisk0\\Partition1\t" + f + "/header.twl\ttype=0x07\n" +
                "device\t\\Device\\HarddiskVolume2\t" + f + "/junk.twl\tremovable\tspecial\n" +
                "link\t\\DosDevices\\E:\t\\Device\\HarddiskVolume2\n" +
                "alias\tTWLformat1234\t\\Device\\Harddisk0\\Partition1\n");
  environment.paths = {f + "/header.twl",
                       "\\Device\\Harddisk0\\Partition1",
                       "\\Device\\HarddiskVolume2",
                       "\\DosDevices\\E:",
                       "TWLformat1234",
                       "\\Device\\Missing",
                       f + "/junk.twl",
                       f + "/folder",
                       f + "/missing.twl",
                       "relative.twl",
                       "\\DosDevices\\Z:",
                       "/",
                       f + "/data.bin",
                       f + "/link.bin",
                       f + "/dangling.bin",
                       f + "/linked/inner.bin",
                       f + "/folder/inner.bin",
                       f + "/fifo",
                       f + "/data.bin/",
                       f + "/./data.bin"};
  return environment;
}

const std::string& PathOf(uint8_t pick) {
  const std::vector<std::string>& paths = g_environment->paths;
  return paths[pick % paths.size()];
}

// Puts operation, length and path of a file or sector record where the record holds them.
template <typename Request>
void FillFields(std::vector<uint8_t>& record, const uint8_t* control, uint32_t maxLength) {
  Request request;
  std::memcpy(&request, record.data(), sizeof request);
  request.operation = control[0] & 1 ? protocol::kOperationWrite : protocol::kOperationRead;
  request.length = (control[1] | control[2] << 8) % (maxLength + 2);
  if ((control[0] & 2) == 0) protocol::EncodeRecordPath(PathOf(control[0] >> 2), request.path);
  std::memcpy(record.data(), &request, sizeof request);
}

// Mount, volume-info, symlink and drive-view records get their paths, and a mount its
// drive index, password length and offset, from the control bytes, so that their checks
// pass as often as they fail.
void FillRecord(uint32_t code, std::vector<uint8_t>& record, const uint8_t* control) {
  if (code == protocol::kIoctlMount) {
    protocol::MountRecord mount;
    std::memcpy(&mount, record.data(), sizeof mount);
    mount.driveIndex = control[0] % 28;
    const size_t password = control[1] % (sizeof mount.password + 1);
    std::memset(mount.password, 'p', password);
    if (password < sizeof mount.password) mount.password[password] = 0;
    if ((control[2] & 1) == 0) protocol::EncodeRecordPath(PathOf(control[2] >> 1), mount.path);
    static constexpr uint64_t kOffsets[] = {0, 512, 1 << 20, ~0ull};
    const uint64_t offset = kOffsets[(control[0] >> 5) % 4];
    mount.offsetLow = uint32_t(offset);
    mount.offsetHigh = uint32_t(offset >> 32);
    mount.option = control[1] >> 7;
    std::memcpy(record.data(), &mount, sizeof mount);
  } else if (code == protocol::kIoctlVolumeInfo) {
    protocol::VolumeInfoRecord info;
    std::memcpy(&info, record.data(), sizeof info);
    if ((control[0] & 1) == 0) protocol::EncodeRecordPath(PathOf(control[0] >> 1), info.devicePath);
    std::memcpy(record.data(), &info, sizeof info);
  } else if (code == protocol::kIoctlSymlink) {
    protocol::SymlinkRecord link;
    std::memcpy(&link, record.data(), sizeof link);
    if ((control[0] & 1) == 0) protocol::EncodeRecordPath(PathOf(control[0] >> 1), link.linkName);
    if ((control[1] & 1) == 0) protocol::EncodeRecordPath(PathOf(control[1] >> 1), link.target);
    std::memcpy(record.data(), &link, sizeof link);
  } else if (code == protocol::kIoctlFileIdentity || code == protocol::kIoctlPathCheck) {
    // Both records start with the path.
    if ((control[0] & 1) == 0) {
      uint8_t path[protocol::kPathBytes];
      std::memcpy(path, record.data(), sizeof path);
      protocol::EncodeRecordPath(PathOf(control[0] >> 1), path);
      std::memcpy(record.data(), path, sizeof path);
    }
  } else if (code == protocol::kIoctlUnmount || code == protocol::kIoctlDriveView) {
    // The drive index follows the status in both.
    const uint32_t drive = control[0] % 28;
    std::memcpy(record.data() + 4, &drive, sizeof drive);
  }
}

// Between two rounds of one connection: the file replaced under its name (the pinned one
// no longer named by it), or the link pointed at the other file.
void ChangeBetweenRounds(uint8_t round, int step) {
  const std::string& f = g_environment->folder;
  if (round & 8) {
    const std::string fresh = f + "/fresh.bin";
    ResetData(fresh);
    rename(fresh.c_str(), (f + (step % 2 == 0 ? "/data.bin" : "/folder/inner.bin")).c_str());
  }
  if (round & 16) {
    const std::string link = f + "/link.bin", next = f + "/link.new";
    symlink((f + (step % 2 == 0 ? "/folder/inner.bin" : "/data.bin")).c_str(), next.c_str());
    rename(next.c_str(), link.c_str());
  }
}

void FlipOperation(uint32_t code, std::vector<uint8_t>& record) {
  if (code != protocol::kIoctlFile && code != protocol::kIoctlSector) return;
  uint32_t operation;
  std::memcpy(&operation, record.data(), sizeof operation);
  operation =
      operation == protocol::kOperationWrite ? protocol::kOperationRead : protocol::kOperationWrite;
  std::memcpy(record.data(), &operation, sizeof operation);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Environment& environment = SetUp();
  static RealHostFiles files;
  static FuseMountService mounts(environment.deviceMap, environment.folder + "/mnt");
  static RequestHandler handler(environment.deviceMap, files, mounts);
  const std::string& f = environment.folder;
  // Every input starts from the same files.
  ResetData(f + "/data.bin");
  ResetData(f + "/folder/inner.bin");
  unlink((f + "/link.bin").c_str());
  symlink((f + "/data.bin").c_str(), (f + "/link.bin").c_str());

  const uint8_t round = data[0];
  uint8_t selector = data[1];
  uint32_t code;
  const bool sized = selector < sizeof kCodes / sizeof kCodes[0];
  uint8_t control[3] = {0, 0, 0};
  size_t from = 2;
  if (sized) {
    for (size_t i = 0; i < sizeof control && from < size; ++i) control[i] = data[from++];
  }
  std::vector<uint8_t> input(data + from, data + size);
  if (sized) {
    code = kCodes[selector];
    input.resize(static_cast<size_t>(protocol::RecordSizeOf(code)), 0);
    if (code == protocol::kIoctlFile)
      FillFields<protocol::FileRequest>(input, control, protocol::kMaxFileRequestData);
    else if (code == protocol::kIoctlSector)
      FillFields<protocol::SectorRequest>(input, control, protocol::kSectorBytes);
    else
      FillRecord(code, input, control);
  } else {
    code = 0x70000u + selector * 4u;
    if (input.size() > protocol::kMaxFrameInput) input.resize(protocol::kMaxFrameInput);
  }
  // One connection's files, as the server gives each connection.
  std::unique_ptr<HostFiles> connection = handler.FilesForConnection();
  for (int step = 0; step <= (round & 3); ++step) {
    if (step > 0) {
      ChangeBetweenRounds(round, step);
      if (round & 4) FlipOperation(code, input);
    }
    std::vector<uint8_t> record = input;
    Answer answer = handler.Handle(code, record, connection.get());
    if (answer.bytesReturned > record.size()) __builtin_trap();
  }
  // A request naming the link never wrote to a file the link led to.
  if (sized && (code == protocol::kIoctlFile || code == protocol::kIoctlSector) &&
      (control[0] & 2) == 0 && PathOf(control[0] >> 2) == f + "/link.bin") {
    if (ReadText(f + "/data.bin") != DataBytes() ||
        ReadText(f + "/folder/inner.bin") != DataBytes())
      __builtin_trap();
  }
  return 0;
}
