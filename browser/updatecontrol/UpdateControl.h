// The update server's control file and its checks: plain C++ over bytes (no Qt), so the
// fuzz flavour builds it. The file is text, one "key=value" a line after an "[update]"
// line (the optional "whatsnew" and "license" lines may repeat); it is trusted only when its
// Ed25519 signature (a separate 64-byte file) verifies against the maker's key, and it names only
// the program's own files, each with its size and SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesp::browser {

constexpr size_t kMaxControlBytes = 64 * 1024;
constexpr size_t kMaxUpdateFiles = 16;
constexpr uint64_t kMaxUpdateFileBytes = 512ull * 1024 * 1024;

using Sha256 = std::array<uint8_t, 32>;
using Ed25519PublicKey = std::array<uint8_t, 32>;

// The maker's update key. Only tests put another key in its place (through UpdateTrust).
extern const Ed25519PublicKey kUpdatePublicKey;

struct UpdateFile {
  std::string name;  // one of UpdatableFileNames()
  uint64_t size = 0;
  Sha256 sha256{};
};

struct UpdateControl {
  std::string signature;  // "Tarnwillow"
  std::vector<uint32_t> version;
  std::string versionText;
  std::string date;  // dd/mm/yyyy, as the server wrote it
  // What the new version brings and its licence, for the update wizard; each "whatsnew=" or
  // "license=" line adds one line. Empty when the file has none.
  std::string whatsNew;
  std::string license;
  std::vector<UpdateFile> files;
};

// The files an update may replace: the program's own, by these names only.
const std::vector<std::string>& UpdatableFileNames();

// "6.0.12" -> {6, 0, 12}; nullopt for anything else (at most 4 parts, each below 100000).
std::optional<std::vector<uint32_t>> ParseVersion(std::string_view text);
// -1, 0, 1; missing parts count as 0.
int CompareVersions(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

// nullopt (and why) for a file that does not follow the format in every detail.
std::optional<UpdateControl> ParseUpdateControl(std::string_view text, std::string* why = nullptr);

bool VerifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                   std::string_view signature);
Sha256 Sha256Of(std::string_view bytes);

}  // namespace vesp::browser
