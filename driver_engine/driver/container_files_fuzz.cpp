// The driver engine's readers of container files, through the real driver: container
// detection (the first block, then the 64-bit big-endian offset in a glue trailer, then
// the version-2 magic), the property area and its extension at the file's end, and a
// header backup written and restored.
//
// What it reaches: DetectContainerType and the search it runs (plain, behind a trailer,
// version 2) in io/; PropertyStore's load of the area and extension, its reads, a change
// written back, and the contents blocks in properties/; BackupContainerHeader and
// RestoreContainerHeader (the backup's own search, its length per version, force) in
// glue/. The driver is the stand-in's own server and request handler on a private
// socket, serving host files but no mounts; the container and the backup are files in a
// private folder that is removed when the run ends.
//
// Input: [steps][backup length (2)][backup bytes][container bytes]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "driver_engine/driver/driver_server.h"
#include "driver_engine/driver/mount_service.h"
#include "driver_engine/driver/request_handler.h"
#include "driver_engine/glue/header_backup.h"
#include "driver_engine/io/container_detection.h"
#include "driver_engine/properties/property_store.h"
#include "driver_engine/protocol/frame_io.h"
#include "platform/whole_io.h"

namespace {

using namespace vesp::driver;

struct Driver {
  std::string folder;
  std::string container, backup, saved;
  RealHostFiles files;
  NoMountService mounts;
  std::unique_ptr<RequestHandler> handler;
  std::unique_ptr<DriverServer> server;
  std::thread loop;
  int stop[2] = {-1, -1};
};

Driver* g_driver = nullptr;

void EndDriver() {
  if (g_driver == nullptr) return;
  if (g_driver->loop.joinable()) {
    const char byte = 1;
    (void)!write(g_driver->stop[1], &byte, 1);
    g_driver->loop.join();
  }
  std::error_code ignored;
  std::filesystem::remove_all(g_driver->folder, ignored);
}

bool StartDriver() {
  static Driver driver;
  char folder[] = "/tmp/container-files-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  driver.folder = folder;
  g_driver = &driver;
  atexit(EndDriver);
  // The engine finds the driver's socket in its runtime folder.
  setenv("XDG_RUNTIME_DIR", folder, 1);
  driver.container = driver.folder + "/container.twl";
  driver.backup = driver.folder + "/header.bak";
  driver.saved = driver.folder + "/saved.bak";
  const std::optional<std::string> socket = protocol::DriverSocketPath();
  if (!socket || pipe2(driver.stop, O_CLOEXEC) != 0) return false;
  driver.handler =
      std::make_unique<RequestHandler>(driver.folder + "/devices", driver.files, driver.mounts);
  driver.server = std::make_unique<DriverServer>(*socket, *driver.handler);
  if (!driver.server->Listen()) return false;
  driver.loop = std::thread([] { g_driver->server->Run(g_driver->stop[0]); });
  return true;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = vesp::platform::WriteFully(fd, data, size);
  return close(fd) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = StartDriver();
  if (!started) __builtin_trap();
  if (size < 3) return 0;
  const uint8_t steps = data[0];
  size_t backupLength = size_t(data[1] | (data[2] << 8));
  data += 3;
  size -= 3;
  if (backupLength > size) backupLength = size;
  if (!WriteFile(g_driver->backup, data, backupLength) ||
      !WriteFile(g_driver->container, data + backupLength, size - backupLength)) {
    return 0;
  }
  const char* container = g_driver->container.c_str();

  uint64_t offset = 0;
  int32_t version = 0;
  {
    DriverQuery query;
    if (DetectContainerType(query, container, offset, version) != 0) offset = 0;
  }
  if (steps & 1) {
    PropertyStore store;
    if (store.valid() && store.Open(container, uint32_t(offset), uint32_t(offset >> 32)) == 0) {
      char value[256];
      int32_t length = sizeof value;
      store.GetProperty((steps & 2) ? "Label" : "", value, &length);
      if (steps & 4) {
        int32_t written = 5;
        store.SetProperty("Fuzz", "value", &written);
        store.DeleteProperty("Label");
      }
      uint8_t block[512];
      store.GetContentsBlock(block, sizeof block, steps >> 6);
      if (steps & 8) store.SetContentsBlock(block, sizeof block, steps >> 6);
    }
  }
  if (steps & 16) BackupContainerHeader(container, g_driver->saved.c_str());
  if (steps & 32) RestoreContainerHeader(container, g_driver->backup.c_str(), steps & 2);
  return 0;
}
