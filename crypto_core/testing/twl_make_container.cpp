// Command-line front of the container builder; see README.md beside it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "crypto_core/testing/container_builder.h"
#include "platform/cp1252.h"
#include "platform/utf16.h"

using vesp::testing::ContainerRecipe;
using vesp::testing::ExtractOptions;

namespace {

// Prints the synopsis to stderr and returns 2. Every malformed command line exits through here, so
// status 2 means bad arguments, while 1 means the make, extract or replace step itself failed.
int Usage() {
  std::fprintf(
      stderr,
      "usage: twl_make_container make IMAGE OUT [--version 6|5|4|2] [--cipher 11|12|99]\n"
      "           [--password TEXT | --password-hex HEX] [--slot-password N TEXT]\n"
      "           [--slot-password-hex N HEX] [--slot-byte N VALUE] [--hidden IMAGE]\n"
      "           [--hidden-password TEXT] [--hidden-start SECTOR] [--offset BYTES]\n"
      "           [--glue CARRIER] [--no-tail] [--force] [--v2-record-offset R]\n"
      "           [--v2-record-code C]\n"
      "       twl_make_container extract CONTAINER OUT [--password TEXT | --password-hex HEX]\n"
      "           [--slot N] [--sectors N]\n"
      "       twl_make_container replace CONTAINER IMAGE [--password TEXT | --password-hex HEX]\n"
      "           [--slot N]\n");
  return 2;
}

// Turns a hex text into bytes, two digits per byte, so "c3a9" gives the bytes 0xC3 and 0xA9. An
// odd length is refused. An empty text gives an empty password and succeeds.
bool FromHex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = hex.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    // strtol must use up both characters of the pair. A pair such as "g1" stops at its first
    // character and fails the whole text.
    if (end != pair.c_str() + 2) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// Text passwords as the browser's prompt turns typed text into bytes (Windows-1252, "$"
// escapes), so a container made here opens with the same text typed there. A text the
// browser would refuse is refused here too; --password-hex gives any bytes.
bool FromText(const std::string& utf8, std::string* out) {
  // The typed-password decoder works on UTF-16 units, so the UTF-8 argument is converted first.
  // Text that is not valid UTF-8 is refused before any decoding.
  const std::optional<std::u16string> units = vesp::platform::Utf8ToUtf16(utf8);
  if (!units) {
    std::fprintf(stderr, "twl_make_container: a password is not valid UTF-8\n");
    return false;
  }
  // The buffer is sized to the number of UTF-16 units and then cut down to the length the decoder
  // reports.
  std::string bytes(units->size(), '\0');
  const vesp::platform::TypedPasswordResult r =
      vesp::platform::DecodeTypedPassword(*units, bytes.data());
  if (!r.ok) {
    std::fprintf(stderr,
                 "twl_make_container: character %zu of a password has no Windows-1252 byte "
                 "(use --password-hex for raw bytes)\n",
                 r.badIndex + 1);
    return false;
  }
  bytes.resize(r.length);
  *out = std::move(bytes);
  return true;
}

// Base 0 lets a number be given as decimal, as 0x-prefixed hex or as 0-prefixed octal. The whole
// text must be a number, so "12k" and an empty text fail.
bool ToNumber(const char* text, unsigned long long* value) {
  char* end = nullptr;
  *value = std::strtoull(text, &end, 0);
  return end != text && *end == '\0';
}

// The password set by --password/--password-hex replaces the default one in slot 1.
struct Args {
  int argc;
  char** argv;
  int at;
  // Returns nullptr once argv is used up. Each flag's handler treats that as a missing value and
  // prints the usage text.
  const char* Next() { return at < argc ? argv[at++] : nullptr; }
};

}  // namespace

int main(int argc, char** argv) {
  // The command and its two paths are positional; flags are read from argv[4] on.
  if (argc < 4) return Usage();
  const std::string command = argv[1];
  const std::string first = argv[2];
  const std::string second = argv[3];
  Args args{argc, argv, 4};

  ContainerRecipe recipe;
  ExtractOptions options;
  // Decides two things: whether make drops the recipe's default passwords, and whether extract or
  // replace fall back to "password".
  bool passwordGiven = false;
  std::vector<vesp::testing::SlotPassword> extra;
  std::vector<std::pair<int, unsigned>> slotBytes;
  std::string hiddenImage, hiddenPassword;
  unsigned long long hiddenStart = 0;

  while (const char* flag = args.Next()) {
    const std::string f = flag;
    unsigned long long n = 0;
    auto value = [&args]() -> const char* { return args.Next(); };
    if (f == "--password" || f == "--password-hex") {
      const char* v = value();
      if (v == nullptr) return Usage();
      std::string password;
      if (f == "--password-hex" ? !FromHex(v, &password) : !FromText(v, &password)) return Usage();
      options.password = password;
      passwordGiven = true;
      // The main password also becomes a slot-1 entry for make. Giving --password twice adds two
      // slot-1 entries, while options.password keeps only the last one.
      extra.push_back({1, password, 0});
    } else if (f == "--slot-password" || f == "--slot-password-hex") {
      const char* s = value();
      const char* v = value();
      if (s == nullptr || v == nullptr || !ToNumber(s, &n)) return Usage();
      std::string password;
      if (f == "--slot-password-hex" ? !FromHex(v, &password) : !FromText(v, &password))
        return Usage();
      extra.push_back({static_cast<int>(n), password, 0});
    } else if (f == "--slot-byte") {
      const char* s = value();
      const char* v = value();
      unsigned long long b = 0;
      // A slot byte must be 1 to 255; zero and larger values are refused.
      if (s == nullptr || v == nullptr || !ToNumber(s, &n) || !ToNumber(v, &b) || b == 0 || b > 255)
        return Usage();
      slotBytes.emplace_back(static_cast<int>(n), static_cast<unsigned>(b));
    } else if (f == "--version" || f == "--cipher" || f == "--offset" || f == "--slot" ||
               f == "--sectors" || f == "--hidden-start" || f == "--v2-record-offset" ||
               f == "--v2-record-code") {
      const char* v = value();
      // All numeric flags share this parse and are then cast to their field's width. For example,
      // "--offset 0x10000" sets recipe.offset to 65536.
      if (v == nullptr || !ToNumber(v, &n)) return Usage();
      if (f == "--version") recipe.version = static_cast<int32_t>(n);
      if (f == "--cipher") recipe.cipherCode = static_cast<int32_t>(n);
      if (f == "--offset") recipe.offset = static_cast<uint32_t>(n);
      if (f == "--slot") options.slot = static_cast<int>(n);
      if (f == "--sectors") options.sectors = n;
      if (f == "--hidden-start") hiddenStart = n;
      if (f == "--v2-record-offset") recipe.v2RecordOffset = static_cast<uint16_t>(n);
      if (f == "--v2-record-code") recipe.v2RecordCode = static_cast<uint16_t>(n);
    } else if (f == "--hidden" || f == "--hidden-password" || f == "--glue") {
      const char* v = value();
      if (v == nullptr) return Usage();
      if (f == "--hidden") hiddenImage = v;
      // The hidden password has no hex form; it always goes through the Windows-1252 text rules.
      if (f == "--hidden-password" && !FromText(v, &hiddenPassword)) return Usage();
      if (f == "--glue") recipe.carrierPath = v;
    } else if (f == "--no-tail") {
      recipe.tail = false;
    } else if (f == "--force") {
      recipe.allowInvalidCombination = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag);
      return Usage();
    }
  }

  std::string error;
  if (command == "make") {
    // The recipe's default passwords are kept only when no password flag at all was given.
    if (passwordGiven || !extra.empty()) {
      // Explicit passwords replace the default one.
      recipe.passwords.clear();
      for (const auto& p : extra) recipe.passwords.push_back(p);
    }
    // Slot-byte overrides are applied after the password list is final. An override goes to every
    // entry for that slot, and naming a slot with no entry fails with status 2.
    for (const auto& [slot, byte] : slotBytes) {
      bool found = false;
      for (auto& p : recipe.passwords) {
        if (p.slot == slot) {
          p.slotByteOverride = static_cast<uint8_t>(byte);
          found = true;
        }
      }
      if (!found) {
        std::fprintf(stderr, "--slot-byte names a slot without a password\n");
        return 2;
      }
    }
    if (!hiddenImage.empty())
      recipe.hidden = vesp::testing::HiddenVolumeRecipe{hiddenImage, hiddenPassword, hiddenStart};
    vesp::testing::ContainerFacts facts;
    // For make, first is the volume image to wrap and second is the output container.
    if (!vesp::testing::MakeContainer(recipe, first, second, &error, &facts)) {
      std::fprintf(stderr, "twl_make_container: %s\n", error.c_str());
      return 1;
    }
    // The facts go to stdout as key=value pairs, so a script can read the layout of the new
    // container.
    std::printf("start=%llu data=%llu sectors=%llu size=%llu\n",
                (unsigned long long)facts.containerStart, (unsigned long long)facts.dataOffset,
                (unsigned long long)facts.volumeSectors, (unsigned long long)facts.fileSize);
    return 0;
  }
  if (command == "extract" || command == "replace") {
    if (!passwordGiven) options.password = "password";
    vesp::testing::ExtractFacts facts;
    // Only extract fills facts; replace reports success or failure alone, so nothing is printed
    // after it.
    const bool ok = command == "extract"
                        ? vesp::testing::ExtractImage(first, options, second, &error, &facts)
                        : vesp::testing::ReplaceImage(first, options, second, &error);
    if (!ok) {
      std::fprintf(stderr, "twl_make_container: %s\n", error.c_str());
      return 1;
    }
    if (command == "extract")
      std::printf("start=%llu version=%d cipher=%d slot=%d datastart=%llu sectors=%llu\n",
                  (unsigned long long)facts.containerStart, facts.version, facts.cipherCode,
                  facts.slot, (unsigned long long)facts.dataStartSector,
                  (unsigned long long)facts.sectors);
    return 0;
  }
  // An unknown command is reported only after the flags parse; a bad flag is reported first.
  return Usage();
}
