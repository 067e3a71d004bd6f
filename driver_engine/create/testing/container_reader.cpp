/*
 * Reads a container back as a reader would. It reads the 5632-byte header at containerOffset,
 * opens the given slot with the password, and writes the decrypted volume sectors into a plain
 * image file. The result carries the parsed version and cipher, the slot status, the data start
 * and both 32-byte key halves. A failure before the slot opens returns the defaults.
 */
#include "driver_engine/create/testing/container_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "crypto_core/cipher/sector_modes.h"
#include "crypto_core/format/header_signature.h"
#include "crypto_core/format/key_slot.h"

namespace vesp::creation::testing {

DecryptedVolume DecryptVolume(const std::string& containerPath, uint64_t containerOffset,
                              const char* password, int slot, uint64_t volumeSectors,
                              const std::string& imagePath) {
  DecryptedVolume result;
  const int in = open(containerPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return result;
  std::vector<uint8_t> header(5632);
  if (pread(in, header.data(), header.size(), static_cast<off_t>(containerOffset)) != 5632) {
    close(in);
    return result;
  }
  crypto::ParseHeaderSignature(header.data(), &result.version, &result.cipher);
  crypto::KeyContext* context = nullptr;
  uint32_t dataStart[2] = {};
  int32_t version = 0;
  result.slotResult = crypto::OpenKeySlot(header.data(), slot, password, result.cipher, &version,
                                          &context, dataStart);
  if (result.slotResult != 0) {
    crypto::FreeKeyContext(context);
    close(in);
    return result;
  }
  crypto::KeyContextOwner owner(context);
  result.dataStart = (uint64_t{dataStart[1]} << 32) | dataStart[0];
  // A data start of 0 puts the volume right after the 5632-byte header. Otherwise data start
  // counts 512-byte sectors, so 100 gives 51200 bytes past containerOffset.
  result.volumeOffset = containerOffset + (result.dataStart == 0 ? 5632 : result.dataStart * 512);
  // The first 32 bytes of key material are the tweak key and the next 32 bytes are the data key.
  std::memcpy(result.tweakKey, context->keyMaterial, 32);
  std::memcpy(result.dataKey, context->keyMaterial + 32, 32);

  const int out = open(imagePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<uint8_t> chunk(512 * 256);
  // Works through 256 sectors (128 KiB) at a time. A short read or write ends the loop quietly, so
  // the image may hold fewer than volumeSectors. If the image file could not be opened, nothing is
  // decrypted.
  for (uint64_t done = 0; out >= 0 && done < volumeSectors;) {
    const uint64_t n = std::min<uint64_t>(256, volumeSectors - done);
    const ssize_t got =
        pread(in, chunk.data(), n * 512, static_cast<off_t>(result.volumeOffset + done * 512));
    if (got != static_cast<ssize_t>(n * 512)) break;
    // Sectors that were never written read as zeros in the clear; a reader decrypts
    // them anyway, as it would.
    crypto::DecryptSectors(context, chunk.data(), done + 1, n);
    if (pwrite(out, chunk.data(), n * 512, static_cast<off_t>(done * 512)) !=
        static_cast<ssize_t>(n * 512))
      break;
    done += n;
  }
  if (out >= 0) close(out);
  close(in);
  return result;
}

}  // namespace vesp::creation::testing
