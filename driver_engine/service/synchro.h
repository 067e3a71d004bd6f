// The recursive lock of the driver-control object and its scoped holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vesp::driver {

class CSynchroObject {
 public:
  virtual ~CSynchroObject() = default;
  virtual bool Lock(int32_t timeout) = 0;
  virtual bool Unlock() = 0;
  virtual bool LockDefault(int32_t timeout) = 0;
  virtual void* NativeHandle() = 0;
};

// A lock its owner may take again; the time-out is ignored (callers pass -1). Unlock by a
// thread that does not hold it changes nothing.
class CCriticalSection final : public CSynchroObject {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  bool Lock(int32_t timeout) override;
  bool Unlock() override;
  bool LockDefault(int32_t timeout) override { return Lock(timeout); }
  void* NativeHandle() override { return &section_; }

  uint32_t count() const { return count_; }
  bool HeldByCaller() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  std::mutex section_;
  std::atomic<std::thread::id> owner_{};
  uint32_t count_ = 0;
};

class CLocker {
 public:
  explicit CLocker(CSynchroObject* object)
      : object_(object), locked_(object != nullptr && object->Lock(-1)) {}
  virtual ~CLocker() {
    if (object_ != nullptr) object_->Unlock();
  }
  CLocker(const CLocker&) = delete;
  CLocker& operator=(const CLocker&) = delete;
  bool locked() const { return locked_; }

 private:
  CSynchroObject* object_;
  bool locked_;
};

}  // namespace vesp::driver
