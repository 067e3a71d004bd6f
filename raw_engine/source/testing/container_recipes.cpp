/*
 * Builds test fixtures by running outside programs: a FAT image from mkfs.fat, overwritten past
 * sector 200 with a per-sector pattern, and an XTS container made from it by a Python builder
 * script.
 */
#include "raw_engine/source/testing/container_recipes.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "raw_engine/source/testing/test_servers.h"

namespace VespRawDetail::testing {

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), data.size());
}

std::vector<uint8_t> MakePatternImage(const std::string& path, uint32_t sectors) {
  // mkfs.fat counts 1 KiB blocks, so 4096 sectors become 2048 blocks; an odd count drops its last
  // sector.
  if (RunProgram({"/sbin/mkfs.fat", "-C", "-n", "PLAIN", path, std::to_string(sectors / 2)}) != 0)
    return {};
  auto bytes = ReadWholeFile(path);
  for (size_t i = 200 * 512; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 31 + i / 512);
  WriteWholeFile(path, bytes);
  return bytes;
}

bool MakeXtsContainer(const std::string& image, const std::string& out, const std::string& password,
                      const std::vector<std::string>& options) {
  const char* dir = std::getenv("VESP_SOURCE_DIR");
  const std::string builder = std::string(dir != nullptr ? dir : VESP_DEFAULT_SOURCE_DIR) +
                              "/raw_engine/source/testing/make_xts_container.py";
  std::vector<std::string> argv = {"/usr/bin/python3", builder, image, out, password};
  argv.insert(argv.end(), options.begin(), options.end());
  return RunProgram(argv) == 0;
}

}  // namespace VespRawDetail::testing
