/*
 * Implements SecretBytes over a vector that holds the bytes followed by one zero whenever it is
 * non-empty. Every path that drops or replaces storage first zeroes its whole capacity. Append
 * grows by copying into a larger buffer and wiping the old one, so the vector never reallocates on
 * its own.
 */
#include "browser/model/SecretBytes.h"

#include <string.h>

namespace vesp::browser {

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  // Clearing leaves the source empty, with size() 0, after its buffer has been handed over.
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::Assign(std::string_view bytes) {
  Wipe();
  // Reserve once so that no reallocation leaves an unwiped copy behind.
  bytes_.reserve(bytes.size() + 1);
  bytes_.assign(bytes.begin(), bytes.end());
  bytes_.push_back('\0');
}

void SecretBytes::Append(char byte) {
  if (bytes_.empty()) bytes_.push_back('\0');
  // When the buffer is full, for example size 8 and capacity 8, a new buffer with capacity 32 is
  // filled, and the old one is wiped before it is freed.
  if (bytes_.size() == bytes_.capacity()) {
    std::vector<char> grown;
    grown.reserve(bytes_.capacity() * 2 + 16);
    grown.assign(bytes_.begin(), bytes_.end());
    Wipe();
    bytes_ = std::move(grown);
  }
  // The byte overwrites the terminator and a new terminator is appended, so size() grows by one.
  bytes_.back() = byte;
  bytes_.push_back('\0');
}

void SecretBytes::Wipe() {
  // The whole capacity is zeroed, not only the size, since earlier and longer contents may lie
  // past the end.
  if (bytes_.capacity() != 0) explicit_bzero(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

SecretBytes SecretBytes::Clone() const {
  SecretBytes copy;
  // The stored terminator is left out; Assign adds its own.
  if (!bytes_.empty()) copy.Assign(std::string_view(bytes_.data(), bytes_.size() - 1));
  return copy;
}

// An empty object gives a static empty string, so callers never receive null.
const char* SecretBytes::c_str() const { return bytes_.empty() ? "" : bytes_.data(); }

bool SecretBytes::StartsWith(std::string_view prefix) const {
  return size() >= prefix.size() && std::string_view(data(), prefix.size()) == prefix;
}

void WipeQString(QString& text) {
  if (text.isEmpty()) return;
  QChar* chars = text.data();   // detaches, so only our copy is touched
  explicit_bzero(chars, static_cast<std::size_t>(text.size()) * sizeof(QChar));
  text.clear();
}

}  // namespace vesp::browser
