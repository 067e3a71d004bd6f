/*
 * Lock and Unlock of the recursive lock: the owner's thread id and a count let the holder re-enter
 * without touching the mutex, which is released only when the count falls back.
 */
#include "driver_engine/service/synchro.h"

namespace vesp::driver {

bool CCriticalSection::Lock(int32_t) {
  if (HeldByCaller()) {
    if (count_ != UINT32_MAX) ++count_;
    return true;
  }
  section_.lock();
  owner_.store(std::this_thread::get_id());
  count_ = 1;
  return true;
}

bool CCriticalSection::Unlock() {
  if (!HeldByCaller()) return true;
  if (count_ <= 1) {
    // The owner is cleared before the mutex is released, so it cannot erase the id of a thread
    // that takes the mutex next.
    owner_.store(std::thread::id());
    count_ = 0;
    section_.unlock();
  } else {
    --count_;
  }
  return true;
}

}  // namespace vesp::driver
