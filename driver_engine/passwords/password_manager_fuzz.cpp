// util.so's password operations reading a hostile header: the container file is the
// input, served by the stand-in's own server (DriverServer on the device socket of a
// private runtime folder, in this process), and PasswordManager reads and writes it
// through the driver as the exports do.
//
// What it reaches: SetTarget, the header read through the driver with its lock, the
// signature, the slot search (FindOpeningKeySlot) with slots whose check matched by chance,
// version-2 records, and behind a slot that opens: PasswordKindOf, ClearPassword (the master
// password's kind first, then the slot overwritten with random bytes and the header written
// back) and ChangePassword (the hidden password's search, the source slot opened again and
// the new slot written). After a write the header must still open with what the operation
// left: a changed slot with the new password, a cleared slot with none.
//
// Input: [operation][header bytes (at most 5632), the rest zero]. The operation byte: bits
// 0-1 check, kind, clear, change; bits 2-4 the slot a clear or change names (0 and 6-7 are
// out of range). In the header, byte 16 picks the slot that opens with the master password
// and the bits of byte 17 the slots before it whose check matches too (their key blocks
// unsealed); byte 18's bit 0 makes slot 2 open with the hidden password. A version-2 header
// gets its key record's check value matched.
//
// Line coverage (llvm-cov, clang 14, the fuzz flavour with coverage, 60 s from the seeds,
// then the corpus replayed; 2026-12-17): password_manager.cpp 199 of 217 lines (91.7%).
// Left: a target that is a device rather than a file, a lock or header read the driver
// fails, the random pool failing, and the exports' null and overlong passwords (the
// target's passwords are fixed).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto_core/format/header_records.h"
#include "crypto_core/format/header_signature.h"
#include "crypto_core/format/key_slot.h"
#include "crypto_core/format/random_pool.h"
#include "crypto_core/testing/slot_sealing.h"
#include "driver_engine/driver/driver_server.h"
#include "driver_engine/driver/mount_service.h"
#include "driver_engine/driver/request_handler.h"
#include "driver_engine/include/TWLEngineStatus.h"
#include "driver_engine/link/supported_marker.h"
#include "driver_engine/passwords/password_manager.h"
#include "driver_engine/protocol/frame_io.h"
#include "platform/byte_order.h"

namespace {

using namespace vesp::driver;
using vesp::crypto::ContainerHeader;
using vesp::crypto::kContainerHeaderSize;

constexpr char kMaster[] = "master";
constexpr char kHidden[] = "hidden";
constexpr char kNew[] = "new password";

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

struct Environment {
  std::string folder, container;
  int stop[2] = {-1, -1};
  std::thread serving;
};

Environment* g_environment = nullptr;

void RemoveEnvironment() {
  if (g_environment == nullptr) return;
  // The server ends its connections and joins their threads before it goes.
  if (g_environment->serving.joinable()) {
    (void)!write(g_environment->stop[1], "x", 1);
    g_environment->serving.join();
  }
  vesp::crypto::StopRandomPool();  // as util.so's unload does: its thread is joined
  std::error_code ignored;
  std::filesystem::remove_all(g_environment->folder, ignored);
}

// The driver, serving from a thread of its own for the life of the process.
Environment& SetUp() {
  static Environment e;
  char folder[] = "/tmp/password-manager-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) __builtin_trap();
  e.folder = folder;
  g_environment = &e;
  setenv("XDG_RUNTIME_DIR", folder, 1);
  e.container = e.folder + "/container.twl";
  SetSupportedMarker(kMarkerSupported);
  if (vesp::crypto::StartRandomPool() != 0) __builtin_trap();
  const std::optional<std::string> socket = protocol::DriverSocketPath();
  if (!socket) __builtin_trap();
  static RealHostFiles files;
  static NoMountService mounts;
  static RequestHandler handler(e.folder + "/devices", files, mounts);
  static DriverServer server(*socket, handler);
  if (!server.Listen() || pipe(e.stop) != 0) __builtin_trap();
  e.serving = std::thread([] { server.Run(g_environment->stop[0]); });
  // After the server's construction, so that this runs before its destruction.
  atexit(RemoveEnvironment);
  return e;
}

bool WriteContainer(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> ReadHeader(const std::string& path) {
  std::vector<uint8_t> header(kContainerHeaderSize, 0);
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    if (std::fread(header.data(), 1, header.size(), f) != header.size()) header.clear();
    std::fclose(f);
  }
  return header;
}

// True when `password` opens `slot` of the header.
bool Opens(const std::vector<uint8_t>& header, int32_t slot, const char* password, int32_t code) {
  if (header.size() != kContainerHeaderSize) return false;
  int32_t version = 0;
  vesp::crypto::KeyContext* context = nullptr;
  uint32_t dataStart[2] = {0, 0};
  const int result =
      vesp::crypto::OpenKeySlot(header.data(), slot, password, code, &version, &context, dataStart);
  vesp::crypto::FreeKeyContext(context);
  return result == vesp::crypto::kSlotOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + kContainerHeaderSize) return 0;
  static Environment& e = SetUp();
  const uint8_t operation = data[0];
  std::vector<uint8_t> header(kContainerHeaderSize + 512, 0);
  std::memcpy(header.data(), data + 1, size - 1);

  int32_t version = 0, code = 0;
  const bool parsed = vesp::crypto::ParseHeaderSignature(header.data(), &version, &code) == 0;
  if (parsed && version == vesp::crypto::HEADER_V2) {
    const size_t r = vesp::platform::LoadBe16(header.data() + vesp::crypto::kV2RecordOffsetField);
    if (r + sizeof(vesp::crypto::V2KeyRecord) <= kContainerHeaderSize)
      vesp::testing::MatchRecordCheck(header, r, Bytes(kMaster), std::strlen(kMaster));
  } else if (parsed) {
    const size_t opens = header[16] % 5;
    for (size_t before = 0; before < opens; ++before)
      if ((header[17] >> before & 1) != 0)
        vesp::testing::MatchSlotCheck(header, before, Bytes(kMaster), std::strlen(kMaster));
    vesp::testing::MatchSlotCheck(header, opens, Bytes(kMaster), std::strlen(kMaster));
    vesp::testing::SealKeyBlock(header, opens, code, Bytes(kMaster), std::strlen(kMaster));
    if ((header[18] & 1) != 0 && opens != 1) {
      vesp::testing::MatchSlotCheck(header, 1, Bytes(kHidden), std::strlen(kHidden));
      vesp::testing::SealKeyBlock(header, 1, code, Bytes(kHidden), std::strlen(kHidden));
    }
  }
  if (!WriteContainer(e.container, header)) __builtin_trap();

  const int32_t slot = (operation >> 2) & 7;
  int32_t status = 0;
  {
    PasswordManager manager;
    if (!manager.valid() || manager.SetTarget(e.container.c_str(), 0, 0) != 0) __builtin_trap();
    switch (operation & 3) {
      case 0:
        status = manager.CheckPassword(kMaster);
        break;
      case 1:
        status = manager.PasswordKindOf(kMaster);
        break;
      case 2:
        status = manager.ClearPassword(kMaster, slot);
        break;
      default:
        status = manager.ChangePassword(kMaster, (header[18] & 2) != 0 ? kHidden : "", kNew, slot);
        break;
    }
  }
  if (status != TWL_STATUS_OK || (operation & 3) < 2) return 0;
  // What was written opens as the operation says.
  const std::vector<uint8_t> written = ReadHeader(e.container);
  if ((operation & 3) == 3) {
    if (!Opens(written, slot, kNew, code)) __builtin_trap();
  } else if (Opens(written, slot, kMaster, code) || !Opens(written, 1, kMaster, code)) {
    __builtin_trap();  // a cleared slot opens no more; slot 1 still does
  }
  return 0;
}
