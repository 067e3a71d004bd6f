// A password's bytes: wiped when cleared or destroyed, movable, never copied by accident.
#pragma once

#include <QString>

#include <cstddef>
#include <string>
#include <vector>

namespace vesp::browser {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) { Assign(bytes); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { Wipe(); }

  void Assign(std::string_view bytes);
  void Append(char byte);
  void Wipe();
  SecretBytes Clone() const;

  bool empty() const { return size() == 0; }
  std::size_t size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
  const char* data() const { return bytes_.data(); }
  // Zero-terminated, for the engines' 8-bit text arguments.
  const char* c_str() const;
  bool StartsWith(std::string_view prefix) const;

 private:
  std::vector<char> bytes_;   // always holds a terminating zero after the text when non-empty
};

// Overwrites the characters of a QString in place (after detaching it from any shared copy).
void WipeQString(QString& text);

}  // namespace vesp::browser
