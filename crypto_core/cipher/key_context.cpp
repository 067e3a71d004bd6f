/*
 * Allocates each key context in locked pages of its own, marks cipher and version as unset, and
 * hands the pages back through FreeLockedPages on release.
 */
#include "crypto_core/cipher/key_context.h"

#include "crypto_core/cipher/cipher_dispatch.h"
#include "platform/secure_memory.h"

namespace vesp::crypto {

KeyContext* AllocKeyContext() {
  void* pages = platform::AllocateLockedPages(sizeof(KeyContext));
  if (pages == nullptr) return nullptr;
  // The pages come zero-filled; KeyContext is a plain record.
  auto* context = static_cast<KeyContext*>(pages);
  context->cipher = CIPHER_INVALID;
  // -99 is the unset marker the header documents for both fields.
  context->version = -99;
  return context;
}

int FreeKeyContext(KeyContext* context) {
  if (context != nullptr) platform::FreeLockedPages(context, sizeof(KeyContext));
  return 0;
}

}  // namespace vesp::crypto
