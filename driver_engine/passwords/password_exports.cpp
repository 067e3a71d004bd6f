// The password exports: each makes one PasswordManager, names its target, runs one step
// and answers its status. A manager that cannot be made answers 90.
#include <memory>
#include <new>

#include "driver_engine/engine/export_guard.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/passwords/password_manager.h"

namespace {

using vesp::driver::PasswordManager;

// Shared by every export below: the target lambda hands path and both offset halves to SetTarget
// unchanged, and step is whatever single manager call the export needs.
template <typename Step>
int32_t RunPasswordStep(const char* path, uint32_t offsetLow, uint32_t offsetHigh, Step&& step) {
  // Both lambdas are temporaries that capture by reference and live until this call returns, so
  // path, the offsets and the step's own captures stay valid throughout.
  return vesp::driver::RunOnOneObject<PasswordManager>(
      TWL_STATUS_GENERAL_FAILURE, TWL_STATUS_MISSING_ARGUMENT, TWL_STATUS_MISSING_ARGUMENT,
      [&](PasswordManager& manager) { return manager.SetTarget(path, offsetLow, offsetHigh); },
      step);
}

}  // namespace

extern "C" {

int32_t CheckTWLVolumePasswordWithOffset(const char* path, const char* password, uint32_t offsetLow,
                                         uint32_t offsetHigh) {
  // password reaches CheckPassword as it is; a null one is answered by the manager with the
  // missing-argument status, not here.
  return RunPasswordStep(path, offsetLow, offsetHigh,
                         [&](PasswordManager& manager) { return manager.CheckPassword(password); });
}

int32_t CheckTWLVolumePassword(const char* path, const char* password) {
  // The offset-free forms pass 0 for both halves, so the container is taken to start at offset 0.
  return CheckTWLVolumePasswordWithOffset(path, password, 0, 0);
}

int32_t GetPasswordKindWithOffset(const char* path, const char* password, uint32_t offsetLow,
                                  uint32_t offsetHigh) {
  return RunPasswordStep(path, offsetLow, offsetHigh, [&](PasswordManager& manager) {
    // A success here is a kind number from 1024 upward rather than 0, so a nonzero result from
    // this export is not by itself a failure.
    return manager.PasswordKindOf(password);
  });
}

int32_t GetPasswordKind(const char* path, const char* password) {
  return GetPasswordKindWithOffset(path, password, 0, 0);
}

int32_t ClearTWLVolumePasswordWithOffset(const char* path, const char* masterPassword, int32_t slot,
                                         uint32_t offsetLow, uint32_t offsetHigh) {
  return RunPasswordStep(path, offsetLow, offsetHigh, [&](PasswordManager& manager) {
    // The manager checks slot: outside its slot range gives the out-of-range status, and slot 1 is
    // refused as fixed.
    return manager.ClearPassword(masterPassword, slot);
  });
}

int32_t ClearTWLVolumePassword(const char* path, const char* masterPassword, int32_t slot) {
  return ClearTWLVolumePasswordWithOffset(path, masterPassword, slot, 0, 0);
}

int32_t ChangeTWLVolumePasswordWithOffset(const char* path, const char* masterPassword,
                                          const char* hiddenPassword, const char* newPassword,
                                          int32_t slot, uint32_t offsetLow, uint32_t offsetHigh) {
  return RunPasswordStep(path, offsetLow, offsetHigh, [&](PasswordManager& manager) {
    // hiddenPassword alone may be empty; it matters for slot 2, where it must open the hidden
    // volume's slot or the change is refused.
    return manager.ChangePassword(masterPassword, hiddenPassword, newPassword, slot);
  });
}

int32_t ChangeTWLVolumePassword(const char* path, const char* masterPassword,
                                const char* hiddenPassword, const char* newPassword, int32_t slot) {
  // Same default as the other offset-free forms: both offset halves are 0.
  return ChangeTWLVolumePasswordWithOffset(path, masterPassword, hiddenPassword, newPassword, slot,
                                           0, 0);
}

}  // extern "C"
