// Writing one container file onto the local disk: the file is created private and never
// through a link, the copy counts as complete only when every byte of the entry arrived,
// and a copy that is not complete is wiped rather than left behind.
#pragma once

#include "browser/model/engines/TWLFlatEngine.h"

#include <QString>

#include <cstdint>
#include <functional>

namespace vesp::browser {

// Block size of an export: a tenth of the file, at most 640 KiB, for local containers;
// 4 KiB over HTTP, where each read is a ranged request; 64 KiB instead of 0.
uint32_t ExportBlockSize(bool localSource, uint64_t size);

enum class CopyResult { Complete, Cancelled, CreateFailed, ReadFailed, WriteFailed };

struct CopyOutcome {
  CopyResult result = CopyResult::Complete;
  int systemError = 0;      // errno of a failed create or write
  int32_t engineError = 0;  // the engine's last error after a short read
  uint64_t written = 0;
};

// Creates (or replaces) a regular file with mode 0600, refusing a link at the last
// component and anything that is not a regular file. -1 with errno set on failure.
int CreatePrivateFile(const QString& localPath);
// The same for name inside the folder dirFd.
int CreatePrivateFileAt(int dirFd, const char* name);

// Copies the open container file into localPath. afterBlock gets the bytes written so
// far and returns true to cancel. An incomplete or cancelled copy is wiped.
CopyOutcome CopyVolumeFile(TTWLFlatEngine& engine, TWLVolumeHandle volume, TWLFileHandle file,
                           uint64_t expectedSize, const QString& localPath, uint32_t blockSize,
                           const std::function<bool(uint64_t written)>& afterBlock);

// The copy into a file that create makes (a descriptor, or -1 with errno set); a copy
// that is not complete is removed by wipe.
CopyOutcome CopyVolumeFileWith(TTWLFlatEngine& engine, TWLVolumeHandle volume, TWLFileHandle file,
                               uint64_t expectedSize, const std::function<int()>& create,
                               const std::function<void()>& wipe, uint32_t blockSize,
                               const std::function<bool(uint64_t written)>& afterBlock);

// Overwrites a regular file once with zeros, renames it to a neutral name and removes
// it; never follows a link. True when the file is gone.
bool WipeFile(const QString& localPath);
// The same for name inside the folder dirFd.
bool WipeFileAt(int dirFd, const char* name);

// The system's message text for an errno value.
QString SystemErrorText(int error);

}  // namespace vesp::browser
