/*
 * Holds the on-screen keyboard's key table and the secret text typed on it. Each model copies a
 * starting table built once, Scramble shuffles that copy, and KeyChar reads it at the current
 * shift level. PressKey grows the hidden text by hand so the old buffer can be wiped, and
 * WipeHiddenText overwrites it on Clear and destruction.
 */
#include "browser/model/volume/KeyboardModel.h"

#include "browser/model/base/PasswordText.h"

namespace vesp::browser {

const std::array<KeyPair, kKeyCount>& StartingKeyTable() {
  // Built on the first call only; index i holds key i+1, and keys 49 and 50 are blanks on both
  // levels.
  static const std::array<KeyPair, kKeyCount> kTable = [] {
    // Plain and shifted characters side by side, keys 1..50.
    const char16_t* plain = u"abcdefghijklmnopqrstuvwxyz1234567890-=`[];'#\\,./  ";
    const char16_t* shifted = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ!\"\u00A3$%^&*()_+\u00AC{}:@~|<>?  ";
    std::array<KeyPair, kKeyCount> t{};
    for (int i = 0; i < kKeyCount; ++i) t[i] = {QChar(plain[i]), QChar(shifted[i])};
    return t;
  }();
  return kTable;
}

KeyboardModel::KeyboardModel(RandomSource& random) : random_(random) {
  InitKeyTable();
  hiddenText_.reserve(512);  // no reallocation leaves copies of the text behind
}

void KeyboardModel::InitKeyTable() { table_ = StartingKeyTable(); }

QChar KeyboardModel::KeyChar(int key) const {
  if (key < 1 || key > kKeyCount) return QChar();
  const KeyPair& p = table_[static_cast<size_t>(key - 1)];
  return shift_ ? p.shifted : p.plain;
}

QString KeyboardModel::KeyCaption(int key) const {
  const QChar c = KeyChar(key);
  return c == QLatin1Char(' ') ? QStringLiteral("<bl>") : QString(c);
}

void KeyboardModel::PressKey(int key) {
  const QChar c = KeyChar(key);
  if (c.isNull()) return;
  // When the buffer is full, the text moves into a larger buffer made here and the old one is
  // wiped, rather than letting append reallocate it unwiped; at capacity 512 the new one holds at
  // least 1088.
  if (hiddenText_.size() == hiddenText_.capacity()) {
    QString grown;
    grown.reserve(hiddenText_.capacity() * 2 + 64);
    grown.append(hiddenText_);
    WipeQString(hiddenText_);
    hiddenText_ = std::move(grown);
  }
  hiddenText_.append(c);
  stars_.append(QLatin1Char('*'));
}

void KeyboardModel::Scramble() {
  // Pairs may repeat or coincide, and swapping a slot with itself changes nothing; InitKeyTable
  // restores the starting order.
  for (int i = 0; i < 1000; ++i) {
    const uint32_t a = random_.Random(kKeyCount);
    const uint32_t b = random_.Random(kKeyCount);
    std::swap(table_[a], table_[b]);
  }
}

void KeyboardModel::WipeHiddenText() {
  if (!hiddenText_.isEmpty()) {
    QChar* chars = hiddenText_.data();
    for (qsizetype i = 0; i < hiddenText_.size(); ++i) {
      chars[i] = QChar(static_cast<char16_t>(random_.Random(255)));
      chars[i] = QChar(0);
    }
  }
  WipeQString(hiddenText_);
  hiddenText_.reserve(512);
}

QString KeyboardModel::RandomCaption() {
  const auto& start = StartingKeyTable();
  const uint32_t length = random_.Random(50);
  QString caption;
  for (uint32_t i = 0; i < length; ++i) {
    // Drawn from the starting table, not the shuffled one: at/2 picks the key and its parity the
    // level, so 7 gives key 4 shifted, 'D'.
    const uint32_t at = random_.Random(100);
    const KeyPair& p = start[at / 2];
    caption += (at % 2 == 0) ? p.plain : p.shifted;
  }
  return caption;
}

uint32_t KeyboardModel::KeyTextColour() {
  // 0xEF lacks only bit 0x10, so each byte of the OR is 0xEF or 0xFF and each channel of the
  // result is 0x10 or 0; r = 0 gives 0x101010.
  return 0xFFFFFFu - (random_.Random(0x101010) | 0xEFEFEFu);
}

}  // namespace vesp::browser
