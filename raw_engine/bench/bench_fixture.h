// The fixture both engine benchmarks read: a FAT32 image made by mkfs.fat with one 64 MiB
// file copied in by mcopy, wrapped into a version-6 XTS container by the core's builder,
// in a RAM-backed folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto_core/cipher/key_context.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/include/TWLRawEngine.h"

namespace VespRawDetail::bench {

constexpr const char* kPassword = "bench password";
constexpr const char* kBigFile = "BIG.BIN";
constexpr uint32_t kBigFileBytes = 64u << 20;

struct Fixture {
  std::string dir;        // removed at destruction
  std::string image;      // plain image
  std::string container;  // the same volume in an XTS container
  uint64_t containerStart = 0;
  uint64_t dataOffset = 0;  // container start to volume sector 0
  ~Fixture();
};

// Null (with a message) when a tool failed.
std::unique_ptr<Fixture> MakeFixture();

// The plain image wrapped into a version-6 XTS container with kPassword in slot 1.
bool WrapInXtsContainer(const std::string& image, const std::string& container,
                        uint64_t* containerStart, uint64_t* dataOffset);

// Byte range of the big file's clusters inside the container (the file is contiguous in
// a fresh image): first byte and length.
bool BigFileRange(const Fixture& f, uint64_t& first, uint64_t& length);

// Slot 1 of the fixture's container opened with the core, for reference runs of the
// core's ciphers with the very keys the engine uses. Null on failure; FreeKeyContext it.
vesp::crypto::KeyContext* OpenFixtureKey(const Fixture& f);
vesp::crypto::KeyContext* OpenContainerKey(const std::string& container, uint64_t containerStart);

// Reads the file through the engine's exports in pieces of the buffer's size (up to 1000
// of them); the bytes read.
uint64_t ReadFileThroughEngine(TWLVolumeHandle volume, const char* name,
                               std::vector<uint8_t>& buffer);

// The core's table-path XTS decrypting kBigFileBytes in 1 MiB pieces.
void DecryptBigFileTablePath(const vesp::crypto::KeyContext* context);

template <class F>
double BestSeconds(int rounds, F&& body) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace VespRawDetail::bench
