// Turns AES instructions on or off for one scope (they are used only where present), so
// that tests and benchmarks reach both paths behind one function.
#pragma once

#include "crypto_core/cipher/cipher_dispatch.h"

namespace vesp::crypto::testing {

class AesNiScope {
 public:
  explicit AesNiScope(bool on) : before_(AesNiAllowed()) { SetAesNiAllowed(on); }
  ~AesNiScope() { SetAesNiAllowed(before_); }
  AesNiScope(const AesNiScope&) = delete;
  AesNiScope& operator=(const AesNiScope&) = delete;

 private:
  bool before_;
};

}  // namespace vesp::crypto::testing
