// A FAT image file made and checked by the outside tools: mkfs.fat makes it, mtools fills
// and reads it, fsck.fat judges it. Paths inside the image are written with backslashes,
// as the engine takes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesp::testing {

class FatImage {
 public:
  // fatBits 12, 16 or 32; sizeKiB the image size; extra arguments go to mkfs.fat
  // (for instance {"-s", "1"} for one sector per cluster).
  FatImage(const std::string& folder, int fatBits, uint32_t sizeKiB,
           const std::vector<std::string>& mkfsArguments = {});

  // A copy of another image's file in `folder`.
  FatImage(const std::string& folder, const FatImage& from);

  const std::string& path() const { return path_; }

  // Filling the image with mtools; each returns true when the tool succeeded.
  bool MakeFolder(const std::string& enginePath);
  bool PutFile(const std::string& enginePath, const std::string& content);
  // Many files into one folder with one run of mcopy; names are taken as they are.
  bool PutFiles(const std::string& engineFolder, const std::vector<std::string>& names,
                const std::string& content);
  bool SetLabel(const std::string& label);

  // Reading it back with mtools.
  std::string Listing(const std::string& engineFolder);  // mdir -a output
  bool ReadFile(const std::string& enginePath, std::string& content);
  // fsck.fat -n: true when it finds nothing to mend.
  bool IsClean(std::string* report = nullptr);

  std::vector<uint8_t> Bytes() const;
  void WriteBytes(const std::vector<uint8_t>& bytes) const;

 private:
  std::string path_;
  std::string scratch_;
  int counter_ = 0;
};

// The path inside an image as mtools takes it ("::/a/b") for an engine path ("a\b").
std::string ToolPath(const std::string& enginePath);

}  // namespace vesp::testing
