// The per-user runtime folder ($XDG_RUNTIME_DIR/vesp) and private temporary folders.
//
// Every folder made here is mode 0700 and checked before use: a real folder (not a link),
// owned by the effective user, closed to group and others. A folder that fails the check
// is refused, never used.
#pragma once

#include <optional>
#include <string>

namespace vesp::platform {

// Creates path (one level) with mode 0700 when it is missing, then checks it as above. A
// folder of ours whose mode is wider is narrowed to 0700.
bool EnsurePrivateDirectory(const std::string& path);

// $XDG_RUNTIME_DIR/vesp when XDG_RUNTIME_DIR is set to an absolute path; otherwise
// <temporary folder>/vesp-<uid>. Created and checked on every call; nullopt when refused.
std::optional<std::string> RuntimeDirectory();
// The folder RuntimeDirectory() makes and checks, whether or not it passes.
std::string RuntimeDirectoryPath();
// Why EnsurePrivateDirectory(path) refuses path, in a few words; empty when it does not.
std::string PrivateDirectoryProblem(const std::string& path);

// $TMPDIR when it is an absolute path, else /tmp.
std::string TemporaryFolder();

// A new private folder (mkdtemp, 0700) named <prefix>XXXXXX under the runtime folder, or
// under the temporary folder when the runtime folder is refused.
std::optional<std::string> CreatePrivateTempDirectory(const std::string& prefix);

// The private temporary folder of this process, made on first use and kept for the life
// of the process; nullopt when it cannot be made.
std::optional<std::string> SessionTempDirectory();

}  // namespace vesp::platform
