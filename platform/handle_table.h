// Stand-in for handles that were object addresses: a table of 32-bit handles, each naming
// one live object. A handle carries the table's kind, a slot and the slot's generation, so
// a stale, closed or foreign value is refused by looking it up, never by following it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vesp::platform {

// Which table a handle belongs to; a handle of one kind is foreign to every other table.
enum class HandleKind : uint32_t { Volume = 1, File = 2, Find = 3, Other = 4 };

// Slot bookkeeping behind every HandleTable: hands out handle values, resolves them to slot
// indices and retires them. Not thread-safe on its own; HandleTable locks around it.
class HandleSlots {
 public:
  static constexpr uint32_t kMaxCapacity = 1u << 14;

  HandleSlots(HandleKind kind, uint32_t capacity);

  struct Acquired {
    int32_t handle;
    uint32_t index;
  };
  // A fresh handle for a free slot; none when every slot is taken.
  std::optional<Acquired> Acquire();
  // The slot of a live handle; none for anything else (-1, 0, stale, foreign, garbage).
  std::optional<uint32_t> Resolve(int32_t handle) const;
  // Retires a live handle: its value is never resolved again (until the generation
  // counter of its slot wraps). Returns the slot it held.
  std::optional<uint32_t> Release(int32_t handle);
  // Retires whatever live handle holds the slot.
  void ReleaseSlot(uint32_t index);

  uint32_t LiveCount() const { return live_; }

 private:
  int32_t Encode(uint32_t index, uint32_t generation) const;

  uint32_t kind_;
  uint32_t capacity_;
  std::vector<uint32_t> generation_;  // per slot: the generation of its current or next handle
  std::vector<bool> inUse_;
  std::deque<uint32_t> free_;  // oldest freed first, so values come back late
  uint32_t live_ = 0;
};

// A thread-safe table of shared objects behind 32-bit handles. -1 is never handed out.
template <class T>
class HandleTable {
 public:
  explicit HandleTable(HandleKind kind, uint32_t capacity = HandleSlots::kMaxCapacity)
      : slots_(kind, capacity) {}

  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // The new handle, or -1 when the table is full or the object is null.
  int32_t Insert(std::shared_ptr<T> object) {
    if (!object) return -1;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto acquired = slots_.Acquire();
    if (!acquired) return -1;
    if (objects_.size() <= acquired->index) objects_.resize(acquired->index + 1);
    objects_[acquired->index] = std::move(object);
    return acquired->handle;
  }

  // The object of a live handle, or null.
  std::shared_ptr<T> Find(int32_t handle) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto index = slots_.Resolve(handle);
    return index ? objects_[*index] : nullptr;
  }

  // Retires the handle and gives back its object, or null when the handle was not live.
  std::shared_ptr<T> Remove(int32_t handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto index = slots_.Release(handle);
    if (!index) return nullptr;
    return std::exchange(objects_[*index], nullptr);
  }

  // Retires every handle whose object satisfies the predicate and gives those objects back.
  template <class Predicate>
  std::vector<std::shared_ptr<T>> RemoveIf(Predicate predicate) {
    std::vector<std::shared_ptr<T>> removed;
    std::lock_guard<std::mutex> guard(mutex_);
    for (uint32_t index = 0; index < objects_.size(); ++index) {
      if (objects_[index] && predicate(*objects_[index])) {
        slots_.ReleaseSlot(index);
        removed.push_back(std::exchange(objects_[index], nullptr));
      }
    }
    return removed;
  }

  // The objects that satisfy the predicate; their handles stay live.
  template <class Predicate>
  std::vector<std::shared_ptr<T>> Collect(Predicate predicate) const {
    std::vector<std::shared_ptr<T>> found;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& object : objects_)
      if (object && predicate(*object)) found.push_back(object);
    return found;
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return slots_.LiveCount();
  }

 private:
  mutable std::mutex mutex_;
  HandleSlots slots_;
  std::vector<std::shared_ptr<T>> objects_;
};

}  // namespace vesp::platform
