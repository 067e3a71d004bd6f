// A small key-value store of ours in place of the registry: one file per key under a
// root folder ($XDG_CONFIG_HOME/Tarnwillow by default). Keys are relative names made of
// '/'-separated parts of letters, digits, '.', '_', '-' and ' ' (never "." or ".."), so a
// key can never leave the root. Writes are atomic: a temporary file beside the target is
// written, synced and renamed over it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesp::platform {

class KvStore {
 public:
  explicit KvStore(std::string root);

  // The current user's store: $XDG_CONFIG_HOME/Tarnwillow, or ~/.config/Tarnwillow.
  static KvStore ForCurrentUser();

  static bool IsValidKey(std::string_view key);

  const std::string& root() const { return root_; }

  std::optional<std::string> Read(std::string_view key) const;
  bool Write(std::string_view key, std::string_view value) const;
  // True when the key is gone afterwards (also when it was never there).
  bool Remove(std::string_view key) const;

  // A typed 32-bit value ("dword:%08x"); nullopt when missing or of another type.
  std::optional<uint32_t> ReadDword(std::string_view key) const;
  bool WriteDword(std::string_view key, uint32_t value) const;

 private:
  std::string PathOf(std::string_view key) const;
  bool MakeParents(std::string_view key) const;

  std::string root_;
};

}  // namespace vesp::platform
