// Fixtures for the source tests, made from recipes: a FAT image by mkfs.fat with a
// recognisable pattern in its data area, wrapped into containers by
// make_xts_container.py (python3-cryptography, an outside check of the format).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VespRawDetail::testing {

std::vector<uint8_t> ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data);

// mkfs.fat image of `sectors` 512-byte sectors; sectors from 200 on are overwritten with
// a pattern so that every sector differs. Returns the image's bytes.
std::vector<uint8_t> MakePatternImage(const std::string& path, uint32_t sectors);

// Wraps `image` into a version-6 XTS container; options as make_xts_container.py takes
// them. False when the builder failed.
bool MakeXtsContainer(const std::string& image, const std::string& out, const std::string& password,
                      const std::vector<std::string>& options = {});

}  // namespace VespRawDetail::testing
