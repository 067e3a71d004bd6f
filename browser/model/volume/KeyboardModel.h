// The on-screen keyboard's state: 50 keys of (plain, shifted) characters that can be
// shuffled, and the text entered so far, which is shown only as "*".
#pragma once

#include "browser/model/base/RandomSource.h"

#include <QString>

#include <array>
#include <cstdint>

namespace vesp::browser {

struct KeyPair {
  QChar plain;
  QChar shifted;
};

constexpr int kKeyCount = 50;

// The starting table, keys 1 to 50 in order.
const std::array<KeyPair, kKeyCount>& StartingKeyTable();

class KeyboardModel {
 public:
  explicit KeyboardModel(RandomSource& random = DefaultRandom());
  ~KeyboardModel() { WipeHiddenText(); }
  KeyboardModel(const KeyboardModel&) = delete;
  KeyboardModel& operator=(const KeyboardModel&) = delete;

  void InitKeyTable();
  void SetShift(bool on) { shift_ = on; }

  // Character key k (1..50) enters now; the text shown on it (a space is "<bl>").
  QChar KeyChar(int key) const;
  QString KeyCaption(int key) const;

  void PressKey(int key);  // appends the character, one more "*"
  void Scramble();         // 1000 exchanges of two random pairs
  void Clear() {
    WipeHiddenText();
    stars_.clear();
  }
  void WipeHiddenText();

  const QString& HiddenText() const { return hiddenText_; }
  const QString& Stars() const { return stars_; }
  const std::array<KeyPair, kKeyCount>& Table() const { return table_; }

  QString RandomCaption();   // 0..49 characters drawn from the table
  uint32_t KeyTextColour();  // 0xFFFFFF - (Random(0x101010) | 0xEFEFEF)
  RandomSource& Random() { return random_; }

 private:
  RandomSource& random_;
  std::array<KeyPair, kKeyCount> table_;
  bool shift_ = false;
  QString hiddenText_;
  QString stars_;
};

}  // namespace vesp::browser
