// Whole-buffer reads and writes on descriptors: short transfers are continued and EINTR
// is retried, so callers see one answer for the whole buffer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesp::platform {

// All `count` bytes at `offset`; false on any failure, on an end of file before them, and
// for ranges past the largest file offset.
bool ReadFullyAt(int fd, uint64_t offset, void* buffer, size_t count);
bool WriteFullyAt(int fd, uint64_t offset, const void* buffer, size_t count);

// Up to `count` bytes at `offset`, stopping early only at the end of the file; -1 on a
// failed read (or a range past the largest file offset).
ssize_t ReadUpToAt(int fd, uint64_t offset, void* buffer, size_t count);

// The same at the descriptor's own position (files, pipes, sockets).
bool ReadFully(int fd, void* buffer, size_t count);
bool WriteFully(int fd, const void* buffer, size_t count);
ssize_t ReadUpTo(int fd, void* buffer, size_t count);

// Everything up to the end of the stream into `out` (replacing what it held); false on a
// failed read or when more than `limit` bytes come.
bool ReadToEnd(int fd, std::string* out, size_t limit);

}  // namespace vesp::platform
