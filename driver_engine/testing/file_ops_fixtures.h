// Test helpers of the file operations (copies, glue, header backup, partition images): the
// engine's process set-up, a progress recorder and a FileTransfer that fails on request.
// Never linked into a product.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/format/random_pool.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/io/host_file.h"
#include "driver_engine/link/supported_marker.h"
#include "driver_engine/testing/file_facts.h"

namespace vesp::driver::testing {

// The load-time work of util.so, for tests that link the engine's parts directly.
class EngineProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    SetSupportedMarker(kMarkerSupported);
    crypto::SetAesNiAllowed(true);
    ASSERT_EQ(crypto::StartRandomPool(), 0);
  }
  void TearDown() override { crypto::StopRandomPool(); }
};

struct ProgressCall {
  int32_t value;
  int32_t kind;
  uint32_t pass[6];
};

// Records every callback; answers stopAt's value (1) from the stopAfter-th call of kind 2
// on when stopAfter is set.
struct ProgressLog {
  static ProgressLog& Current() {
    static ProgressLog log;
    return log;
  }
  static int32_t Callback(int32_t value, int32_t kind, uint32_t p1, uint32_t p2, uint32_t p3,
                          uint32_t p4, uint32_t p5, uint32_t p6) {
    ProgressLog& log = Current();
    log.calls.push_back({value, kind, {p1, p2, p3, p4, p5, p6}});
    if (kind == TWL_PROGRESS_PERCENT && log.stopAfter > 0 && ++log.percentSeen >= log.stopAfter) {
      return 1;
    }
    return 0;
  }
  static ProgressLog& Reset(int stopAfterPercent = 0) {
    ProgressLog& log = Current();
    log.calls.clear();
    log.stopAfter = stopAfterPercent;
    log.percentSeen = 0;
    return log;
  }
  std::vector<int32_t> Values(int32_t kind) const {
    std::vector<int32_t> values;
    for (const ProgressCall& call : calls) {
      if (call.kind == kind) values.push_back(call.value);
    }
    return values;
  }

  std::vector<ProgressCall> calls;
  int stopAfter = 0;
  int percentSeen = 0;
};

// Fails the n-th read, write or sync (counted from 1; 0 never) and otherwise transfers.
class FaultyTransfer : public FileTransfer {
 public:
  int failRead = 0, failWrite = 0, failSync = 0;
  int reads = 0, writes = 0, syncs = 0;

  ssize_t Read(int fd, void* buffer, size_t length, uint64_t offset) override {
    if (++reads == failRead) return -1;
    return FileTransfer::Read(fd, buffer, length, offset);
  }
  bool Write(int fd, const void* data, size_t length, uint64_t offset) override {
    if (++writes == failWrite) return false;
    return FileTransfer::Write(fd, data, length, offset);
  }
  bool Sync(int fd) override {
    if (++syncs == failSync) return false;
    return FileTransfer::Sync(fd);
  }
};

}  // namespace vesp::driver::testing
