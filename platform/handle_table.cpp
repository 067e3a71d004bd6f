/*
 * Packs a kind, a slot generation and a slot index into one positive int32 handle. Acquire takes
 * the oldest freed slot first, or else grows the table until it reaches its capacity. Resolve
 * accepts a handle only when its kind matches, its slot exists and is in use, and its generation
 * matches. Releasing a handle bumps the slot's generation, so older values stop resolving.
 */
#include "platform/handle_table.h"

#include <algorithm>

namespace vesp::platform {
namespace {

// Handle layout: bit 31 clear (values stay positive), bits 28-30 the kind (never 0, so no
// handle is 0), bits 14-27 the slot's generation (1..kMaxGeneration), bits 0-13 the slot.
constexpr uint32_t kIndexBits = 14;
constexpr uint32_t kGenerationBits = 14;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kMaxGeneration = (1u << kGenerationBits) - 1;
constexpr uint32_t kKindShift = kIndexBits + kGenerationBits;

}  // namespace

HandleSlots::HandleSlots(HandleKind kind, uint32_t capacity)
    : kind_(static_cast<uint32_t>(kind) & 7u),
      capacity_(std::clamp<uint32_t>(capacity, 1, kMaxCapacity)) {
  // The kind is masked to three bits, and a kind of 0 becomes Other, so bits 28-30 are never zero
  // and no handle equals 0.
  if (kind_ == 0) kind_ = static_cast<uint32_t>(HandleKind::Other);
}

int32_t HandleSlots::Encode(uint32_t index, uint32_t generation) const {
  // For example, kind File (2), generation 1 and slot 5 give (2<<28)|(1<<14)|5 = 536887301.
  return static_cast<int32_t>((kind_ << kKindShift) | (generation << kIndexBits) | index);
}

std::optional<HandleSlots::Acquired> HandleSlots::Acquire() {
  uint32_t index;
  if (!free_.empty()) {
    index = free_.front();
    free_.pop_front();
  } else if (generation_.size() < capacity_) {
    index = static_cast<uint32_t>(generation_.size());
    generation_.push_back(1);
    inUse_.push_back(false);
  } else {
    return std::nullopt;
  }
  inUse_[index] = true;
  ++live_;
  return Acquired{Encode(index, generation_[index]), index};
}

std::optional<uint32_t> HandleSlots::Resolve(int32_t handle) const {
  if (handle <= 0) return std::nullopt;
  const uint32_t value = static_cast<uint32_t>(handle);
  // Shifting by 28 leaves the three kind bits with bit 31, which is clear because the handle is
  // positive.
  if ((value >> kKindShift) != kind_) return std::nullopt;
  const uint32_t index = value & kIndexMask;
  const uint32_t generation = (value >> kIndexBits) & kMaxGeneration;
  if (index >= generation_.size() || !inUse_[index]) return std::nullopt;
  if (generation_[index] != generation) return std::nullopt;
  return index;
}

std::optional<uint32_t> HandleSlots::Release(int32_t handle) {
  const auto index = Resolve(handle);
  if (index) ReleaseSlot(*index);
  return index;
}

void HandleSlots::ReleaseSlot(uint32_t index) {
  // A slot that is out of range or already free is skipped, so releasing it twice does not
  // decrement live_ again.
  if (index >= generation_.size() || !inUse_[index]) return;
  inUse_[index] = false;
  // Generations run from 1 to 16383 and then wrap back to 1; 0 is never used.
  generation_[index] = generation_[index] == kMaxGeneration ? 1 : generation_[index] + 1;
  free_.push_back(index);
  --live_;
}

}  // namespace vesp::platform
