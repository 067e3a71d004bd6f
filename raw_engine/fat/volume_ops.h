// The operations a caller performs on paths of an open volume: open or create files,
// delete, make and remove folders, rename, move, attributes, time stamps, sizes and the
// volume label. Failures leave their code in the volume's last error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "raw_engine/fat/fat_datetime.h"
#include "raw_engine/fat/fat_file.h"

namespace vesp::raw {

class FatVolume;

// Open flag bit 2 (value 4): create a missing file, truncate an existing one.
constexpr uint32_t kOpenCreateOrTruncate = 4;

std::unique_ptr<CFile> OpenFileStream(FatVolume& volume, const std::u16string& path,
                                      uint32_t flags);
// A folder goes with its whole subtree.
bool DeleteEntry(FatVolume& volume, const std::u16string& path);
bool RemoveFolderTree(FatVolume& volume, const std::u16string& path);
bool MakeFolder(FatVolume& volume, const std::u16string& path);
// A new name that differs from the entry's own only in case clashes with the entry itself
// (code 4) unless changeOfCase is set.
bool RenameEntry(FatVolume& volume, const std::u16string& path, const std::u16string& newName,
                 bool changeOfCase = false);
bool MoveEntry(FatVolume& volume, const std::u16string& path,
               const std::u16string& destinationFolder);
// 0xFF when the path does not exist, 0 for the root.
uint8_t GetAttributes(FatVolume& volume, const std::u16string& path);
void SetAttributes(FatVolume& volume, const std::u16string& path, uint8_t value);
void GetDateTime(FatVolume& volume, const std::u16string& path, uint32_t selector,
                 TWLDateTime* out);
void SetDateTime(FatVolume& volume, const std::u16string& path, uint32_t selector,
                 const TWLDateTime& in);
// 0xFFFFFFFF when the path does not exist.
uint32_t FileSizeOf(FatVolume& volume, const std::u16string& path);
// Up to 11 bytes as stored; empty when the root's first entry is no label.
std::string VolumeLabel(FatVolume& volume);

}  // namespace vesp::raw
