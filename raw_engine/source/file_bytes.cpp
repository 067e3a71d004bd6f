#include "file_bytes.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace VespRawDetail {

namespace {

bool FitsFileOffsets(uint64_t offset, size_t count) {
    return offset <= static_cast<uint64_t>(INT64_MAX) && count <= static_cast<uint64_t>(INT64_MAX) - offset;
}

}  // namespace

bool ReadFully(int fd, uint64_t offset, uint8_t* buffer, size_t count) {
    if (!FitsFileOffsets(offset, count)) return false;
    size_t done = 0;
    while (done < count) {
        const ssize_t n = pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteFully(int fd, uint64_t offset, const uint8_t* buffer, size_t count) {
    if (!FitsFileOffsets(offset, count)) return false;
    size_t done = 0;
    while (done < count) {
        const ssize_t n = pwrite(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Through lseek, so that block devices report their size as regular files do.
bool FileBytes::Length(uint64_t* length) {
    const off_t end = lseek(fd_, 0, SEEK_END);
    if (end < 0) return false;
    *length = static_cast<uint64_t>(end);
    return true;
}

size_t FileBytes::ReadAt(uint64_t offset, void* buffer, size_t length) {
    if (!FitsFileOffsets(offset, length)) return 0;
    size_t done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < length) {
        const ssize_t n = pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool FileBytes::ReadExact(uint64_t offset, size_t count, uint8_t* buffer) {
    return ReadFully(fd_, offset, buffer, count);
}

}  // namespace VespRawDetail
