/*
 * Rates a password by the character classes its bytes use. Each class found adds its weight to an
 * alphabet size, the bits are the length times log2 of that size rounded up, and the first band
 * the bits reach gives the rating and its message. An empty password gets rating 0 and only its
 * message.
 */
#include "browser/model/volume/PasswordRating.h"

#include <cmath>

namespace vesp::browser {
namespace {

// Weights of the classes; with all five the alphabet is exactly 256.
constexpr int kDigitWeight = 10;
constexpr int kLowerWeight = 26;
constexpr int kUpperWeight = 26;
constexpr int kSpecialWeight = 43;  // the set has 42 members
constexpr int kOtherWeight = 151;

const char* const kMessages[] = {
    "Sie haben kein Passwort angegeben",
    "Das Passwort bietet keinerlei Schutz",
    "Das Passwort bietet für extrem kurzlebige Informationen Schutz. Zum Beispiel kann ein "
    "Passwort dieser Güte für militärtaktische Informationen genutzt werden, die nach "
    "Minuten oder Stunden ihre Geheimhaltungsbedürftigkeit verlieren",
    "Das Passwort bietet Schutz für Informationen, die für einige Tage bis Wochen geschützt "
    "werden sollen. Ein Passwort dieser Güte ist geeignet um z.B. Informationen über neue "
    "Produkte, Firmenzusammenschlüsse oder Zinssatzänderungen zu verschlüsseln",
    "Das Passwort bietet für Informationen Schutz, die über Jahre hinweg geheimgehalten "
    "werden sollen. Langfristige Geschäftsplannungen könnten mit einem solchen Passwort "
    "geschützt werden",
    "Das Passwort bietet Schutz für Informationen, die für Jahrzehnte geheimgehalten werden "
    "sollen. Das Passwort ist gut geeignet, um Wirtschaftsgeheimnisse wie z.B. das Rezept für "
    "Coca-Cola zu schützen.",
    "Das Passwort bietet Schutz um Daten über einen Zeitraum von ca. 40 Jahren zu schützen. "
    "Daten über die Wasserstoffbombe haben eine entsprechende Sicherheitsanforderung.",
    "Das Passwort bietet Schutz um Daten über einen Zeitraum von ca. 50 Jahren zu schützen. "
    "Daten mit entsprechenden Sicherheitsanforderungen sind z.B. personenbezogene Daten.",
    "Das Passwort bietet guten Schutz. Daten aus dem Bereich der Geheimdiplomatie besitzen "
    "eine entsprechende Sicherheitsanforderung.",
    "Das Passwort bietet maximalen Schutz",
};

// Lower bounds of ratings 9 down to 2; below the last, rating 1.
constexpr struct {
  int bits;
  int rating;
} kBands[] = {{256, 9}, {196, 8}, {160, 7}, {128, 6}, {96, 5}, {80, 4}, {64, 3}, {40, 2}};

}  // namespace

bool IsLowerLetter(uint8_t b) { return b >= 'a' && b <= 'z'; }
bool IsUpperLetter(uint8_t b) { return b >= 'A' && b <= 'Z'; }
// Only ASCII letters and digits count in these three; every byte above 0x7E goes to the special or
// the other class.
bool IsDigitChar(uint8_t b) { return b >= '0' && b <= '9'; }

// Bytes 0x21 to 0x7E that are not letters or digits, less 0x24, give 31 of the 42 members and the
// switch adds the other 11; the blank, control bytes and any other byte above 0x7E fall to the
// other class.
bool IsSpecialChar(uint8_t b) {
  if ((b >= 0x21 && b <= 0x2F && b != 0x24) || (b >= 0x3A && b <= 0x40) ||
      (b >= 0x5B && b <= 0x60) || (b >= 0x7B && b <= 0x7E)) {
    return true;
  }
  switch (b) {
    case 0x80:
    case 0xA7:
    case 0xB0:
    case 0xB4:
    case 0xC4:
    case 0xD6:
    case 0xDC:
    case 0xDF:
    case 0xE4:
    case 0xF6:
    case 0xFC:
      return true;
    default:
      return false;
  }
}

// A rating from 0 to 9 indexes kMessages directly; anything else gives an empty string.
QString RatingMessage(int rating) {
  if (rating < 0 || rating > 9) return QString();
  return QString::fromUtf8(kMessages[rating]);
}

PasswordRatingResult RatePassword(std::string_view bytes) {
  PasswordRatingResult result;
  if (bytes.empty()) {
    result.message = RatingMessage(0);
    return result;
  }
  bool lower = false, upper = false, digit = false, special = false, other = false;
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    // The classes are disjoint, so each byte sets exactly one flag, and a class counts once
    // however many of its bytes appear.
    if (IsLowerLetter(b))
      lower = true;
    else if (IsUpperLetter(b))
      upper = true;
    else if (IsDigitChar(b))
      digit = true;
    else if (IsSpecialChar(b))
      special = true;
    else
      other = true;
  }
  // Example: "abc123" uses the lower and digit classes, alphabet 36; 6 × log2 36 ≈ 31.02 rounds up
  // to 32 bits, which gives rating 1.
  const int alphabet = (digit ? kDigitWeight : 0) + (lower ? kLowerWeight : 0) +
                       (upper ? kUpperWeight : 0) + (special ? kSpecialWeight : 0) +
                       (other ? kOtherWeight : 0);
  // Extended precision; log2l is exact for the one power of two (256), so five bytes from
  // every class give exactly 40 bits.
  const long double bits = std::ceil(static_cast<long double>(bytes.size()) *
                                     std::log2(static_cast<long double>(alphabet)));
  // Clamped so that a very long password cannot overflow int.
  result.bits = bits > 1e9L ? 1000000000 : static_cast<int>(bits);
  result.rating = 1;
  // The bands run in descending order and the first one reached wins: 128 bits give 6, 127 give 5,
  // 39 fall through to 1.
  for (const auto& band : kBands) {
    if (result.bits >= band.bits) {
      result.rating = band.rating;
      break;
    }
  }
  result.message = RatingMessage(result.rating);
  return result;
}

}  // namespace vesp::browser
