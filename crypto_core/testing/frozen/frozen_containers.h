// The frozen containers of this folder (see README.md): what each holds and how each is
// refused, and the reader of their xxd dumps. Free of GoogleTest and of the engines.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace vesp::testing {

// Every good container holds the same FAT12 volume with one file, opened by this password.
inline constexpr char kFrozenPassword[] = "gefr\xF6ren 1";
inline constexpr char kFrozenFile[] = "HELLO.TXT";
inline constexpr char kFrozenText[] = "Hello from a frozen container.\r\n";

struct FrozenContainer {
  const char* name;  // the dump is <name>.hex
  int32_t version;
  int32_t cipherCode;
};

// One per header version and cipher the engines read.
inline constexpr FrozenContainer kFrozenContainers[] = {
    {"v6_11", 6, 11}, {"v6_12", 6, 12}, {"v6_99", 6, 99}, {"v5_11", 5, 11},
    {"v5_99", 5, 99}, {"v4_11", 4, 11}, {"v4_99", 4, 99},
};

// Version 2 holds its key record alone: the driver engine checks its password, the
// driverless engine does not open it.
inline constexpr FrozenContainer kFrozenV2Containers[] = {{"v2_11", 2, 11}, {"v2_99", 2, 99}};

// Headers an engine must refuse, with the right password: the driverless engine's open
// error and the driver engine's password-check status. A key block that names another
// slot is taken for a check value matched by chance: the search goes on, and with no other
// slot to open the password is wrong. The driverless engine tries a version-2 header's
// five slots like any other, which hold no key there.
struct HostileHeader {
  const char* name;
  const char* what;
  int32_t openError;
  int32_t checkStatus;
};

inline constexpr HostileHeader kHostileHeaders[] = {
    {"hostile_slot_byte", "slot 1's key block names slot 3", 3, 3},
    {"hostile_truncated", "a signature but 4096 bytes in all", 11, -99},
    {"hostile_no_signature", "no signature, zeros", 13, 4},
    {"hostile_v2_record_code", "a version-2 record code other than 154 and 316", 3, 4},
};

inline std::string FrozenFolder() {
  const char* source = std::getenv("VESP_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/crypto_core/testing/frozen";
}

// The bytes an `xxd` or `xxd -a` dump stands for ("OFFSET: hex groups  text" lines; a "*"
// line stands for the zero lines left out, which the next line's offset fills with zeros).
// False for a line that is not of that form or that goes back.
inline bool DecodeHexDump(const std::string& dump, std::string* bytes) {
  bytes->clear();
  size_t at = 0;
  // Bounded by the dump's length: every round moves past one line.
  while (at < dump.size()) {
    size_t end = dump.find('\n', at);
    if (end == std::string::npos) end = dump.size();
    const std::string line = dump.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line == "*") continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 16) return false;
    const std::string digits = line.substr(0, colon);
    char* stop = nullptr;
    const unsigned long long offset = std::strtoull(digits.c_str(), &stop, 16);
    if (*stop != '\0' || offset < bytes->size() || offset > (1u << 30)) return false;
    bytes->resize(offset, '\0');
    // The hex groups end at the first double space (or the line's end); the text after
    // them repeats the bytes.
    size_t hexEnd = line.find("  ", colon + 2);
    if (hexEnd == std::string::npos) hexEnd = line.size();
    int high = -1;
    for (size_t i = colon + 1; i < hexEnd; ++i) {
      const char c = line[i];
      if (c == ' ') continue;
      int value;
      if (c >= '0' && c <= '9') {
        value = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
      } else {
        return false;
      }
      if (high < 0) {
        high = value;
      } else {
        bytes->push_back(static_cast<char>(high << 4 | value));
        high = -1;
      }
    }
    if (high >= 0) return false;
  }
  return true;
}

// The container of `name` from its dump in this folder; empty when it cannot be read.
inline std::string FrozenBytes(const std::string& name) {
  std::ifstream in(FrozenFolder() + "/" + name + ".hex", std::ios::binary);
  if (!in) return std::string();
  const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string bytes;
  return DecodeHexDump(dump, &bytes) ? bytes : std::string();
}

}  // namespace vesp::testing
