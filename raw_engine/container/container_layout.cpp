#include "raw_engine/container/container_layout.h"

namespace VespRawDetail {

namespace {

bool Add(uint64_t a, uint64_t b, uint64_t& sum) {
  if (a > UINT64_MAX - b) return false;
  sum = a + b;
  return true;
}

}  // namespace

bool ContainerLayout::PositionOfPlainByte(uint64_t p, uint64_t& position) const {
  uint64_t dataStart = containerStart;
  if (keyed &&
      !Add(containerStart, dataOffset != 0 ? dataOffset : kContainerHeaderBytes, dataStart))
    return false;
  return Add(dataStart, p, position);
}

uint64_t ContainerLayout::SectorNumberAt(uint64_t position) const {
  if (dataOffset != 0) return (position - containerStart - dataOffset) / kCipherSectorBytes + 1;
  if (headerVersion == 4) {
    // Version 4 counted from the start of the file in 32 bits; its containers only
    // ever start within the first 512 bytes, so this is the data index plus one there.
    return static_cast<uint32_t>(static_cast<uint32_t>(position) / kCipherSectorBytes - 10);
  }
  return (position - containerStart - kContainerHeaderBytes) / kCipherSectorBytes + 1;
}

}  // namespace VespRawDetail
