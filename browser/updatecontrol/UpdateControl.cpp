/*
 * Parses and checks the text of an update announcement, and provides an Ed25519 signature check
 * against a built-in public key and a SHA-256 of bytes, both through OpenSSL. ParseUpdateControl
 * accepts a strict format, an [update] header followed by key=value lines, and rejects any
 * deviation with a short reason in *why. File lines may only name files from a fixed list, with a
 * bounded size and a hex SHA-256. Versions are up to four dotted numbers, compared part by part.
 */
#include "browser/updatecontrol/UpdateControl.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "platform/text_lines.h"

namespace vesp::browser {

const Ed25519PublicKey kUpdatePublicKey = {
    0x72, 0x67, 0x15, 0x87, 0xf4, 0xed, 0xe7, 0x1e, 0x2d, 0xff, 0x04, 0x24, 0x81, 0x28, 0x6f, 0x93,
    0x47, 0x6c, 0x42, 0xd6, 0xc2, 0x32, 0x85, 0xaf, 0xcb, 0x52, 0x77, 0x2c, 0x7b, 0x11, 0x15, 0xf6};

namespace {

// Sets *why when a pointer is given and returns false, so callers can write return Fail(...),
// std::nullopt.
bool Fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

// Accepts digits only, with no sign or spaces. The check before each step keeps v within limit:
// with limit 99, "99" passes, but "100" fails at its last digit because 10 > (99 - 0) / 10 = 9.
bool ParseDecimal(std::string_view s, uint64_t limit, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks only the form dd/mm/yyyy with a day of 1..31 and a month of 1..12.
bool ParseDate(std::string_view s) {
  if (s.size() != 10 || s[2] != '/' || s[5] != '/') return false;
  uint64_t d = 0, m = 0, y = 0;
  return ParseDecimal(s.substr(0, 2), 99, &d) && ParseDecimal(s.substr(3, 2), 99, &m) &&
         ParseDecimal(s.substr(6, 4), 9999, &y) && d >= 1 && d <= 31 && m >= 1 && m <= 12;
}

// "name size sha256hex"
bool ParseFileLine(std::string_view v, UpdateFile* f) {
  // The line needs exactly two spaces: "util.so 1024 <hex>" gives a = 7 and b = 12, while a third
  // space or fewer than two fail.
  const size_t a = v.find(' ');
  const size_t b = a == std::string_view::npos ? a : v.find(' ', a + 1);
  if (b == std::string_view::npos || v.find(' ', b + 1) != std::string_view::npos) return false;
  f->name = std::string(v.substr(0, a));
  const auto& allowed = UpdatableFileNames();
  if (std::find(allowed.begin(), allowed.end(), f->name) == allowed.end()) return false;
  if (!ParseDecimal(v.substr(a + 1, b - a - 1), kMaxUpdateFileBytes, &f->size)) return false;
  const std::string_view hex = v.substr(b + 1);
  if (hex.size() != 64) return false;
  // Each pair of hex digits, in either case, gives one of the 32 bytes.
  for (size_t i = 0; i < 32; ++i) {
    const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    f->sha256[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

const std::vector<std::string>& UpdatableFileNames() {
  // Built once, on the first call.
  static const std::vector<std::string> names = {"TWLZuvo", "TWLRawEngine.so", "util.so",
                                                 "TWLZuvo-help/index.html"};
  return names;
}

std::optional<std::vector<uint32_t>> ParseVersion(std::string_view text) {
  std::vector<uint32_t> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    uint64_t v = 0;
    // Rejects an empty part as in "1..2", a part above 99999, and a fifth part.
    if (!ParseDecimal(part, 99999, &v) || parts.size() == 4) return std::nullopt;
    parts.push_back(static_cast<uint32_t>(v));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

int CompareVersions(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  // A missing part counts as 0, so 1.2 and 1.2.0 compare equal.
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const uint32_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<UpdateControl> ParseUpdateControl(std::string_view text, std::string* why) {
  if (text.size() > kMaxControlBytes) return Fail(why, "too long"), std::nullopt;
  UpdateControl c;
  bool header = false, haveVersion = false, haveDate = false, haveSignature = false;
  vesp::platform::TextLines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    // Empty lines are skipped anywhere, including before the header.
    if (line.empty()) continue;
    if (std::any_of(line.begin(), line.end(),
                    [](char ch) { return static_cast<unsigned char>(ch) < 0x20; })) {
      return Fail(why, "control character"), std::nullopt;
    }
    if (!header) {
      if (line != "[update]") return Fail(why, "no [update] line"), std::nullopt;
      header = true;
      continue;
    }
    // The key is everything before the first '=', untrimmed, so "version = 1" has the unknown key
    // "version ". The value may itself contain '='.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(why, "line without ="), std::nullopt;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // signature, version and date may each appear once; a repeat reaches the last branch and
    // fails.
    if (key == "signature" && !haveSignature) {
      c.signature = std::string(value);
      haveSignature = true;
    } else if (key == "version" && !haveVersion) {
      auto v = ParseVersion(value);
      if (!v) return Fail(why, "bad version"), std::nullopt;
      c.version = *v;
      c.versionText = std::string(value);
      haveVersion = true;
    } else if (key == "date" && !haveDate) {
      if (!ParseDate(value)) return Fail(why, "bad date"), std::nullopt;
      c.date = std::string(value);
      haveDate = true;
    } else if (key == "whatsnew" || key == "license") {
      // whatsnew and license lines may repeat, and each is appended with a newline in file order.
      std::string& into = key == "whatsnew" ? c.whatsNew : c.license;
      into.append(value).push_back('\n');
    } else if (key == "file") {
      UpdateFile f;
      // The file list is capped at kMaxUpdateFiles entries, and each name may appear only once.
      if (c.files.size() == kMaxUpdateFiles || !ParseFileLine(value, &f)) {
        return Fail(why, "bad file line"), std::nullopt;
      }
      for (const UpdateFile& g : c.files) {
        if (g.name == f.name) return Fail(why, "file named twice"), std::nullopt;
      }
      c.files.push_back(std::move(f));
    } else {
      return Fail(why, "unknown or repeated key"), std::nullopt;
    }
  }
  // The signature key must carry one fixed text.
  if (!haveSignature || c.signature != "Tarnwillow")
    return Fail(why, "signature text"), std::nullopt;
  if (!haveVersion || !haveDate || c.files.empty()) return Fail(why, "incomplete"), std::nullopt;
  return c;
}

// Ed25519 takes no separate digest, hence the null digest in the init and the one-shot
// EVP_DigestVerify over the whole message. The key and context are freed by their unique_ptrs on
// every path.
bool VerifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                   std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Sha256 Sha256Of(std::string_view bytes) {
  // out starts zeroed.
  Sha256 out{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

}  // namespace vesp::browser
