// The strength rating of a new container's password: the alphabet its bytes are drawn
// from, the key bits that alphabet gives at the password's length, and a rating 1..9 with
// its message.
#pragma once

#include <QString>
#include <cstdint>
#include <string_view>

namespace vesp::browser {

struct PasswordRatingResult {
  int bits = 0;
  int rating = 0;  // 0: no password
  QString message;
};

// The password's bytes (Windows-1252).
PasswordRatingResult RatePassword(std::string_view bytes);

bool IsLowerLetter(uint8_t byte);
bool IsUpperLetter(uint8_t byte);
bool IsDigitChar(uint8_t byte);
// The 42 special characters: printable ASCII punctuation except "$" and the blank, and
// € § ° ´ Ä Ö Ü ß ä ö ü.
bool IsSpecialChar(uint8_t byte);

// The message of a rating, 0 giving the one for an empty password.
QString RatingMessage(int rating);

}  // namespace vesp::browser
