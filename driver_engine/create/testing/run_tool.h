// Test helpers: run an outside tool without a shell, and a private temporary folder.
#pragma once

#include <string>
#include <vector>

namespace vesp::creation::testing {

struct ToolResult {
  int exitCode = -1;   // -1 when the tool could not run or ran out of time
  std::string output;  // stdout and stderr together
};

// Runs argv[0] (searched on PATH and in /usr/sbin, /sbin) with a time limit.
ToolResult RunTool(const std::vector<std::string>& argv, int timeoutSeconds = 60);

// A folder of its own under $TMPDIR or /tmp, mode 0700, removed with its files.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vesp::creation::testing
