/*
 * Keeps decrypted sector copies in sets of kWays slots picked by the low bits of the sector
 * number, with a clock stamp per slot choosing which slot gives way when Claim finds a set full.
 * Find and Claim both go through SlotOf, which tries the last slot touched before scanning the
 * set, and both renew that slot's stamp. Drop and a failed Refresh untag slots so later lookups
 * miss, and a claimed slot's bytes are the caller's to fill.
 */
#include "raw_engine/fat/metadata_cache.h"

#include <cstring>

#include "platform/secure_memory.h"

namespace VespRawDetail {

MetadataCache::MetadataCache(uint64_t volumeSectors) {
  size_t sectors = kSectors;
  while (sectors > kWays && sectors / 2 >= volumeSectors) sectors /= 2;
  sets_ = sectors / kWays;
  tags_.assign(sectors, kNoSector);
  used_.assign(sectors, 0);
  filled_.assign(sectors, false);
  bytes_.reset(new uint8_t[sectors * kSectorBytes]);
}

MetadataCache::~MetadataCache() {
  for (size_t slot = 0; slot < filled_.size(); ++slot) {
    if (filled_[slot]) vesp::platform::SecureWipe(Bytes(slot), kSectorBytes);
  }
}

size_t MetadataCache::SlotOf(uint64_t sector) const {
  if (tags_[lastSlot_] == sector) return lastSlot_;
  const size_t set = SetOf(sector);
  for (size_t slot = set; slot < set + kWays; ++slot) {
    if (tags_[slot] == sector) return slot;
  }
  return tags_.size();
}

uint8_t* MetadataCache::Find(uint64_t sector) {
  const size_t slot = SlotOf(sector);
  if (slot == tags_.size()) return nullptr;
  used_[slot] = ++clock_;
  lastSlot_ = slot;
  return Bytes(slot);
}

uint8_t* MetadataCache::Claim(uint64_t sector) {
  size_t slot = SlotOf(sector);
  if (slot == tags_.size()) {
    const size_t set = SetOf(sector);
    slot = set;
    for (size_t way = set + 1; way < set + kWays; ++way) {
      // Untagged and dropped slots carry stamp 0, so they are taken before any live slot; on equal
      // stamps the lowest way stays chosen.
      if (used_[way] < used_[slot]) slot = way;
    }
  }
  tags_[slot] = sector;
  used_[slot] = ++clock_;
  filled_[slot] = true;
  lastSlot_ = slot;
  return Bytes(slot);
}

void MetadataCache::Drop(uint64_t sector) {
  const size_t slot = SlotOf(sector);
  if (slot == tags_.size()) return;
  tags_[slot] = kNoSector;
  used_[slot] = 0;
}

void MetadataCache::Refresh(uint64_t first, uint64_t count, const uint8_t* bytes, bool ok) {
  auto refresh = [&](size_t slot) {
    const uint64_t tag = tags_[slot];
    // Testing tag - first against count, rather than tag against first + count, keeps the range
    // test from overflowing near the top of the sector numbers.
    if (tag == kNoSector || tag < first || tag - first >= count) return;
    if (ok) {
      std::memcpy(Bytes(slot), bytes + (tag - first) * kSectorBytes, kSectorBytes);
    } else {
      tags_[slot] = kNoSector;
      used_[slot] = 0;
    }
  };
  // With at least as many sectors as there are sets, one pass over every slot costs no more than a
  // set scan for each sector.
  if (count >= tags_.size() / kWays) {
    for (size_t slot = 0; slot < tags_.size(); ++slot) refresh(slot);
    return;
  }
  for (uint64_t s = first; s < first + count; ++s) {
    const size_t slot = SlotOf(s);
    if (slot != tags_.size()) refresh(slot);
  }
}

}  // namespace VespRawDetail
