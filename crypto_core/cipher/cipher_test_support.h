// Helpers shared by the cipher tests: hex, reproducible random bytes, reference runs of
// python3-cryptography.
#pragma once

#include <stdlib.h>
#include <unistd.h>
#include <cstdint>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/cipher/key_context.h"
#include "crypto_core/cipher/sector_modes.h"
#include "crypto_core/testing/aes_ni_scope.h"

namespace vesp::crypto::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Runs Debian's python3 (which has python3-cryptography) on a script; returns its stdout
// (empty on failure). The script is passed on the command line, no shell is involved in
// the data: inputs travel inside the script as hex literals.
inline std::string RunPython(const std::string& script) {
  char path[] = "/tmp/vesp_cipher_test_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "w");
  fputs(script.c_str(), f);
  fclose(f);
  const std::string command = std::string("/usr/bin/python3 ") + path + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A keyed context as a slot opener leaves it: tweak key = key material bytes 0-31, data
// key = bytes 32-63.
inline KeyContextOwner MakeContext(int32_t version, int32_t cipher, const Bytes& dataKey,
                                   const Bytes& tweakKey) {
  KeyContextOwner owner(AllocKeyContext());
  KeyContext* c = owner.get();
  c->version = version;
  c->cipher = cipher;
  std::copy(tweakKey.begin(), tweakKey.end(), c->keyMaterial);
  std::copy(dataKey.begin(), dataKey.end(), c->keyMaterial + 32);
  PrepareSectorKeys(c);
  return owner;
}

inline KeyContextOwner MakeRandomContext(int32_t version, int32_t cipher, std::mt19937_64& rng) {
  const Bytes data = RandomBytes(rng, 32), tweak = RandomBytes(rng, 32);
  return MakeContext(version, cipher, data, tweak);
}

}  // namespace vesp::crypto::testing
