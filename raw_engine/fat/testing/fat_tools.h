// Runners for the outside FAT tools the tests trust as oracles (mkfs.fat, fsck.fat,
// mtools) on image files in a private temporary folder, and a small image builder for
// volumes with an exact cluster count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesp::fat_testing {

struct ToolResult {
  int exitCode = -1;   // -1: could not run or timed out
  std::string output;  // stdout and stderr together
};

// Runs a program without a shell (argv[0] looked up on PATH and in /usr/sbin, /sbin),
// with a time limit; mtools run with MTOOLS_SKIP_CHECK=1.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& stdinText = {},
                   int timeoutSeconds = 60);

// A private temporary folder (mode 0700), removed with its files at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// mkfs.fat on a new image file of `bytes` bytes; extraArgs e.g. {"-F", "32", "-s", "1"}.
bool MakeFatImage(const std::string& path, uint64_t bytes,
                  const std::vector<std::string>& extraArgs);
// fsck.fat -n: true when it finds nothing to fix; `report` receives its output.
bool FsckClean(const std::string& imagePath, std::string* report = nullptr);
// mtools on an image: paths inside the image without the leading "::".
ToolResult Mdir(const std::string& image, const std::string& folder, bool bare = true);
ToolResult Mtype(const std::string& image, const std::string& path);
bool McopyIn(const std::string& image, const std::string& localFile, const std::string& path);
bool McopyOut(const std::string& image, const std::string& path, const std::string& localFile);
bool Mmd(const std::string& image, const std::string& path);

// A FAT12/16/32 image with exactly `clusters` data clusters of `sectorsPerCluster`
// sectors, two FATs, an empty root (FAT32: in cluster 2, with FSInfo at sector 1), all
// data clusters free. `fatType` must be the type the count gives, or the one to declare.
// With metadataOnly, only the sectors up to the first data cluster (and, for FAT32, the
// root cluster) are returned: for volumes too large to hold in memory.
std::vector<uint8_t> BuildFatImage(int fatType, uint32_t clusters, uint32_t sectorsPerCluster = 1,
                                   bool metadataOnly = false);

}  // namespace vesp::fat_testing
