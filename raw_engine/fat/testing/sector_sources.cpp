#include "fat/testing/sector_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace vesp::fat_testing {

bool MemorySectorSource::ReadSectors(uint32_t first, uint32_t count, void* buffer) {
    ++reads;
    if (uint64_t(first) + count > SectorCount()) return false;
    std::memcpy(buffer, image_.data() + uint64_t(first) * bytesPerSector_, size_t(count) * bytesPerSector_);
    return true;
}

bool MemorySectorSource::WriteSectors(uint32_t first, uint32_t count, const void* buffer) {
    ++writes;
    if (readOnly_ || uint64_t(first) + count > SectorCount()) return false;
    std::memcpy(image_.data() + uint64_t(first) * bytesPerSector_, buffer, size_t(count) * bytesPerSector_);
    return true;
}

FileSectorSource::FileSectorSource(const std::string& path, bool readOnly) : readOnly_(readOnly) {
    fd_ = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    sectors_ = uint32_t(st.st_size / 512);
}

FileSectorSource::~FileSectorSource() {
    if (fd_ >= 0) close(fd_);
}

bool FileSectorSource::ReadSectors(uint32_t first, uint32_t count, void* buffer) {
    if (fd_ < 0 || uint64_t(first) + count > sectors_) return false;
    size_t want = size_t(count) * 512;
    auto* out = static_cast<uint8_t*>(buffer);
    off_t at = off_t(first) * 512;
    while (want > 0) {
        const ssize_t got = pread(fd_, out, want, at);
        if (got <= 0) return false;
        out += got, at += got, want -= size_t(got);
    }
    return true;
}

bool FileSectorSource::WriteSectors(uint32_t first, uint32_t count, const void* buffer) {
    if (fd_ < 0 || readOnly_ || uint64_t(first) + count > sectors_) return false;
    size_t want = size_t(count) * 512;
    const auto* in = static_cast<const uint8_t*>(buffer);
    off_t at = off_t(first) * 512;
    while (want > 0) {
        const ssize_t put = pwrite(fd_, in, want, at);
        if (put <= 0) return false;
        in += put, at += put, want -= size_t(put);
    }
    return true;
}

bool MetadataOnlySource::ReadSectors(uint32_t first, uint32_t count, void* buffer) {
    if (uint64_t(first) + count > totalSectors_) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t s = first; s < uint64_t(first) + count; ++s, out += 512) {
        if ((s + 1) * 512 <= metadata_.size()) {
            std::memcpy(out, metadata_.data() + s * 512, 512);
        } else {
            std::memset(out, 0, 512);
        }
    }
    return true;
}

bool MetadataOnlySource::WriteSectors(uint32_t first, uint32_t count, const void* buffer) {
    if (uint64_t(first) + count > totalSectors_) return false;
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint64_t s = first; s < uint64_t(first) + count; ++s, in += 512) {
        if ((s + 1) * 512 <= metadata_.size()) std::memcpy(metadata_.data() + s * 512, in, 512);
    }
    return true;
}

bool FaultInjectingSource::ReadSectors(uint32_t first, uint32_t count, void* buffer) {
    ++reads_;
    if (failRead_ != 0 && (reads_ == failRead_ || (readsAfter_ && reads_ > failRead_))) {
        ++failed_;
        lastFailedSector_ = first;
        return false;
    }
    return inner_.ReadSectors(first, count, buffer);
}

bool FaultInjectingSource::WriteSectors(uint32_t first, uint32_t count, const void* buffer) {
    ++writes_;
    if (failWrite_ != 0 && (writes_ == failWrite_ || (writesAfter_ && writes_ > failWrite_))) {
        ++failed_;
        lastFailedSector_ = first;
        return false;
    }
    return inner_.WriteSectors(first, count, buffer);
}

}  // namespace vesp::fat_testing
