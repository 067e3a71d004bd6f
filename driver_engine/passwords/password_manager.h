// PasswordManager: the operation object of the password exports. One lives for one export
// call: SetTarget names the container (file, offset inside a file, or device), then one
// main step tests a password, tells which slot it opens, clears a slot or writes a slot
// with a new password. Every header read and write goes through the driver.
//
// Header copies, key blocks, derived keys and password copies live in locked pages and are
// wiped at the end of every step and again when the object goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypto_core/cipher/key_context.h"
#include "crypto_core/format/header_records.h"
#include "driver_engine/io/header_lock.h"
#include "driver_engine/link/driver_link.h"
#include "platform/secure_memory.h"

namespace vesp::driver {

inline constexpr int32_t PASSWORD_KIND_MASTER = 1024;  // 1025..1028: slots 2..5

class PasswordManager {
 public:
  PasswordManager();
  ~PasswordManager();
  PasswordManager(const PasswordManager&) = delete;
  PasswordManager& operator=(const PasswordManager&) = delete;

  // False when the locked buffers could not be had (the export then answers 90).
  bool valid() const { return header_.valid() && block_.valid(); }
  int32_t status() const { return status_; }

  // 0, 90 (no path, or one no request can carry), 6 (neither a file nor a device the
  // driver sees) or the link status of the device test.
  int32_t SetTarget(const char* path, uint32_t offsetLow, uint32_t offsetHigh);

  // 0 when some slot opens with the password, 3 when none does, or a failure status.
  int32_t CheckPassword(const char* password);
  // 1024 for slot 1 or a version-2 header, 1025..1028 for slots 2..5, or a failure status.
  int32_t PasswordKindOf(const char* password);
  // Overwrites slot 2..5 with random bytes; the master password must open slot 1.
  int32_t ClearPassword(const char* master, int32_t slot);
  // Writes slot 1..5 with the new password; slot 2 needs the hidden volume's password.
  int32_t ChangePassword(const char* master, const char* hidden, const char* newPassword,
                         int32_t slot);

 private:
  // The slot the password opens: 1..5, -1 for a version-2 header, -2 when none.
  int32_t FindOpeningSlot(const char* password, int32_t& slot);
  // PasswordKindOf without ending the call (the link stays open).
  int32_t KindOf(const char* password);
  int32_t ClearSlot(int32_t slot);
  int32_t WriteSlotPassword(const char* source, const char* newPassword, int32_t slot);

  // Locks the header and reads its 5632 bytes; readFailure is the step's status for a
  // header that cannot be read (the lock counts as part of the read).
  int32_t ReadHeader(HeaderLock& lock, HeaderLock::Mode mode, int32_t readFailure);
  bool WriteHeader();
  void WipeWork();
  int32_t Finish(int32_t status);

  bool notReady_ = true;
  int32_t status_ = 0;
  uint32_t offsetLow_ = 0;
  uint32_t offsetHigh_ = 0;
  std::string path_;
  platform::SecretBytes header_;        // a whole ContainerHeader
  platform::SecretBytes block_;         // one KeyBlock
  DriverLink link_;                     // one connection for the whole call
  std::optional<FileIdentity> served_;  // the file the call's first read reached
  crypto::KeyContext* context_ = nullptr;
};

}  // namespace vesp::driver
