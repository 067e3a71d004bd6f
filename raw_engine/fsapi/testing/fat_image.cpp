/*
 * FatImage manages one image file in a test folder. It is made either by mkfs.fat or by copying
 * another FatImage's file. Folders and files are put in and read back through mtools, with each
 * transfer going through its own numbered file in the scratch folder. IsClean asks fsck about the
 * file, and Bytes and WriteBytes give raw access to it.
 */
#include "raw_engine/fsapi/testing/fat_image.h"

#include "raw_engine/fat/testing/fat_tools.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vesp::testing {

using namespace vesp::fat_testing;

std::string ToolPath(const std::string& enginePath) {
  // Turns engine paths into mtools paths: "Docs\\inner.txt" becomes "::/Docs/inner.txt", and ""
  // becomes the root "::/".
  std::string p = "::/" + enginePath;
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

FatImage::FatImage(const std::string& folder, int fatBits, uint32_t sizeKiB,
                   const std::vector<std::string>& mkfsArguments)
    : path_(folder + "/image" + std::to_string(fatBits) + ".img"), scratch_(folder) {
  // -F sets the FAT width, and -i fixes the volume ID, so every image of one geometry starts the
  // same.
  std::vector<std::string> arguments{"-F", std::to_string(fatBits), "-i", "12345678"};
  arguments.insert(arguments.end(), mkfsArguments.begin(), mkfsArguments.end());
  if (!MakeFatImage(path_, uint64_t(sizeKiB) * 1024, arguments))
    throw std::runtime_error("mkfs.fat failed for " + path_);
}

// A copy of image16.img is named copy-image16.img in the new folder. Overwriting lets the same
// folder be reused.
FatImage::FatImage(const std::string& folder, const FatImage& from)
    : path_(folder + "/copy-" + std::filesystem::path(from.path_).filename().string()),
      scratch_(folder) {
  std::filesystem::copy_file(from.path_, path_, std::filesystem::copy_options::overwrite_existing);
}

bool FatImage::MakeFolder(const std::string& enginePath) {
  return RunTool({"mmd", "-i", path_, ToolPath(enginePath)}).exitCode == 0;
}

bool FatImage::PutFile(const std::string& enginePath, const std::string& content) {
  // counter_ gives each transfer a new scratch file, so earlier files are never overwritten.
  const std::string local = scratch_ + "/put" + std::to_string(counter_++);
  WriteWholeFile(local, std::vector<uint8_t>(content.begin(), content.end()));
  return RunTool({"mcopy", "-o", "-i", path_, local, ToolPath(enginePath)}).exitCode == 0;
}

bool FatImage::PutFiles(const std::string& engineFolder, const std::vector<std::string>& names,
                        const std::string& content) {
  const std::string local = scratch_ + "/many" + std::to_string(counter_++);
  std::filesystem::create_directory(local);
  std::vector<std::string> argv{"mcopy", "-o", "-i", path_};
  for (const auto& name : names) {
    WriteWholeFile(local + "/" + name, std::vector<uint8_t>(content.begin(), content.end()));
    argv.push_back(local + "/" + name);
  }
  // The trailing slash makes mcopy put every listed file into that folder.
  argv.push_back(ToolPath(engineFolder) + "/");
  return RunTool(argv).exitCode == 0;
}

bool FatImage::SetLabel(const std::string& label) {
  return RunTool({"mlabel", "-i", path_, "::" + label}).exitCode == 0;
}

std::string FatImage::Listing(const std::string& engineFolder) {
  return RunTool({"mdir", "-a", "-i", path_, ToolPath(engineFolder)}).output;
}

bool FatImage::ReadFile(const std::string& enginePath, std::string& content) {
  const std::string local = scratch_ + "/get" + std::to_string(counter_++);
  if (RunTool({"mcopy", "-n", "-i", path_, ToolPath(enginePath), local}).exitCode != 0)
    return false;
  const std::vector<uint8_t> bytes = ReadWholeFile(local);
  content.assign(bytes.begin(), bytes.end());
  return true;
}

bool FatImage::IsClean(std::string* report) { return FsckClean(path_, report); }

std::vector<uint8_t> FatImage::Bytes() const {
  // One read of the whole image: images of FAT32 volumes are tens of megabytes.
  std::ifstream in(path_, std::ios::binary | std::ios::ate);
  // The stream is opened at its end (ate), so tellg gives the size. The seek back to 0 then allows
  // one read of everything.
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void FatImage::WriteBytes(const std::vector<uint8_t>& bytes) const { WriteWholeFile(path_, bytes); }

}  // namespace vesp::testing
