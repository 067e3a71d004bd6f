#include "fat/fat_file.h"

#include <algorithm>

#include "fat/fat_volume.h"

namespace VespRawDetail {

CFile::CFile(FatVolume& volume, uint32_t flags, const DirEntry& entry)
    : CStream(volume, flags, entry.FirstCluster(), entry.Size()), locator_(entry.locator), recordedSize_(entry.Size()) {
    volume.RegisterFile(this);
}

CFile::~CFile() {
    if (volume_) {
        FlushSize();
        volume_->FlushFsInfo();
        volume_->UnregisterFile(this);
    }
}

uint32_t CFile::Read(void* buffer, uint32_t count) {
    if (detached_) {
        if (volume_) volume_->SetLastError(kFatNotFound);
        return 0;
    }
    return CStream::Read(buffer, count);
}

bool CFile::Write(const void* buffer, uint32_t count) {
    if (detached_) {
        if (volume_) volume_->SetLastError(kFatNotFound);
        return false;
    }
    return CStream::Write(buffer, count);
}

bool CFile::OnFirstClusterAllocated(uint32_t cluster) {
    uint8_t high[2];
    uint8_t low[2];
    StoreLe16(high, uint16_t(cluster >> 16));
    StoreLe16(low, uint16_t(cluster));
    if (!WriteEntryBytes(*volume_, EntryLocator{locator_.byteOffset + entry_field::kClusterHigh, locator_.sectorSize, 0}, high, 2) ||
        !WriteEntryBytes(*volume_, EntryLocator{locator_.byteOffset + entry_field::kClusterLow, locator_.sectorSize, 0}, low, 2)) {
        return false;
    }
    // Other handles on the same entry start over from its new first cluster.
    for (CFile* other : volume_->OpenFiles()) {
        if (other != this && other->locator_ == locator_) other->ReloadChain(cluster);
    }
    return true;
}

void CFile::ReloadChain(uint32_t firstCluster) { ResetChain(firstCluster); }

bool CFile::FlushSize() {
    if (!volume_ || detached_ || size_ == recordedSize_) return true;
    uint8_t bytes[4];
    StoreLe32(bytes, size_);
    if (!WriteEntryBytes(*volume_, EntryLocator{locator_.byteOffset + entry_field::kSize, locator_.sectorSize, 0}, bytes, 4)) {
        return false;
    }
    recordedSize_ = size_;
    return true;
}

bool CFile::Truncate() {
    if (detached_ || !volume_) {
        if (volume_) volume_->SetLastError(kFatNotFound);
        return false;
    }
    const bool cut = CutChain();
    for (CFile* other : volume_->OpenFiles()) {
        if (other != this && other->locator_ == locator_) other->ReloadChain(FirstCluster());
    }
    if (!cut) return false;
    uint8_t bytes[4];
    StoreLe32(bytes, size_);
    if (!WriteEntryBytes(*volume_, EntryLocator{locator_.byteOffset + entry_field::kSize, locator_.sectorSize, 0}, bytes, 4)) {
        return false;
    }
    recordedSize_ = size_;
    volume_->FlushFsInfo();
    return true;
}

uint32_t SeekFile(CFile& file, int32_t offset, uint32_t origin) {
    const uint32_t old = file.Position();
    const int64_t size = file.GetSize();
    int64_t target;
    switch (origin) {
        case 0: target = offset; break;
        case 1: target = size - int64_t(offset); break;
        case 2: target = int64_t(old) + offset; break;
        default:
            if (file.Volume()) file.Volume()->SetLastError(kFatInvalidArgument);
            return old;
    }
    target = std::clamp<int64_t>(target, 0, size);
    file.SetPosition(uint32_t(target));
    return old;
}

}  // namespace VespRawDetail
