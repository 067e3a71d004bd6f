/*
 * Implements the whole-buffer reads and writes with a single retry loop, Continue, which each
 * wrapper drives through a lambda around pread, pwrite, read or write. Reads stop at a zero return
 * and report how far they got; writes treat a zero return as EIO. The positional forms first check
 * that offset plus count fits in a signed 64-bit file offset. Every form refuses counts above
 * SSIZE_MAX so the total fits in ssize_t, and the bool forms compare that total with count.
 */
#include "platform/whole_io.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace vesp::platform {

namespace {

bool FitsFileOffsets(uint64_t offset, size_t count) {
  // Written as a subtraction so offset + count cannot wrap: offset INT64_MAX - 1 with count 4 is
  // refused.
  return offset <= static_cast<uint64_t>(INT64_MAX) &&
         count <= static_cast<uint64_t>(INT64_MAX) - offset;
}

// One loop for every variant: `transfer(done)` moves bytes after the first `done` ones and
// answers like read(2)/write(2). Returns the bytes moved, or -1 on a failure.
template <typename Transfer>
ssize_t Continue(size_t count, bool stopAtEnd, Transfer transfer) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = transfer(done);
    // An interrupted call moved nothing, so it is repeated with the same done.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      // For reads, zero means the end of the file, and the short total is returned.
      if (stopAtEnd) break;
      errno = EIO;  // a write that moves nothing would loop for ever
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t ReadUpToAt(int fd, uint64_t offset, void* buffer, size_t count) {
  if (!FitsFileOffsets(offset, count) || count > SSIZE_MAX) return -1;
  auto* out = static_cast<uint8_t*>(buffer);
  return Continue(count, true, [&](size_t done) {
    // offset + done stays within INT64_MAX because FitsFileOffsets already checked offset + count.
    return ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
  });
}

bool ReadFullyAt(int fd, uint64_t offset, void* buffer, size_t count) {
  // An early end of file gives a smaller total, so a file that is too short answers false.
  return ReadUpToAt(fd, offset, buffer, count) == static_cast<ssize_t>(count);
}

bool WriteFullyAt(int fd, uint64_t offset, const void* buffer, size_t count) {
  if (!FitsFileOffsets(offset, count) || count > SSIZE_MAX) return false;
  const auto* in = static_cast<const uint8_t*>(buffer);
  return Continue(count, false, [&](size_t done) {
           return ::pwrite(fd, in + done, count - done, static_cast<off_t>(offset + done));
         }) == static_cast<ssize_t>(count);
}

ssize_t ReadUpTo(int fd, void* buffer, size_t count) {
  if (count > SSIZE_MAX) return -1;
  auto* out = static_cast<uint8_t*>(buffer);
  return Continue(count, true, [&](size_t done) { return ::read(fd, out + done, count - done); });
}

bool ReadFully(int fd, void* buffer, size_t count) {
  return ReadUpTo(fd, buffer, count) == static_cast<ssize_t>(count);
}

bool WriteFully(int fd, const void* buffer, size_t count) {
  if (count > SSIZE_MAX) return false;
  const auto* in = static_cast<const uint8_t*>(buffer);
  return Continue(count, false, [&](size_t done) {
           return ::write(fd, in + done, count - done);
         }) == static_cast<ssize_t>(count);
}

bool ReadToEnd(int fd, std::string* out, size_t limit) {
  out->clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = ReadUpTo(fd, chunk, sizeof chunk);
    if (n < 0) return false;
    // Checked before appending, so out never grows past limit: 5000 bytes with limit 4999 take
    // 4096 bytes, then fail when the next 904 arrive.
    if (out->size() + static_cast<size_t>(n) > limit) return false;
    out->append(chunk, static_cast<size_t>(n));
    // ReadUpTo returns less than a full chunk only at the end, so a short chunk ends the loop; a
    // stream ending on a chunk boundary takes one more read that returns 0.
    if (static_cast<size_t>(n) < sizeof chunk) return true;
  }
}

}  // namespace vesp::platform
