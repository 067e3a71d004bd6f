#include "fat/fat_file.h"

#include <algorithm>

#include "fat/fat_volume.h"

namespace VespRawDetail {

CFile::CFile(FatVolume& volume, uint32_t flags, const DirEntry& entry)
    : CStream(volume, flags, volume.CoreFor(entry)) {
    core_ = std::static_pointer_cast<FileCore>(state_);
    ++core_->handles;
    volume.RegisterFile(this);
}

CFile::~CFile() {
    if (volume_) {
        FlushSize();
        volume_->FlushFsInfo();
        volume_->UnregisterFile(this);
        if (--core_->handles == 0) volume_->ReleaseCore(core_);
    }
}

uint32_t CFile::Read(void* buffer, uint32_t count) {
    if (core_->detached) {
        if (volume_) volume_->SetLastError(kFatNotFound);
        return 0;
    }
    return CStream::Read(buffer, count);
}

bool CFile::Write(const void* buffer, uint32_t count) {
    if (core_->detached) {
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
    const EntryLocator& at = core_->locator;
    return WriteEntryBytes(*volume_, EntryLocator{at.byteOffset + entry_field::kClusterHigh, at.sectorSize, 0}, high, 2) &&
           WriteEntryBytes(*volume_, EntryLocator{at.byteOffset + entry_field::kClusterLow, at.sectorSize, 0}, low, 2);
}

bool CFile::FlushSize() {
    if (!volume_ || core_->detached || core_->size == core_->recordedSize) return true;
    uint8_t bytes[4];
    StoreLe32(bytes, core_->size);
    const EntryLocator& at = core_->locator;
    if (!WriteEntryBytes(*volume_, EntryLocator{at.byteOffset + entry_field::kSize, at.sectorSize, 0}, bytes, 4)) {
        return false;
    }
    core_->recordedSize = core_->size;
    return true;
}

bool CFile::Truncate() {
    if (core_->detached || !volume_) {
        if (volume_) volume_->SetLastError(kFatNotFound);
        return false;
    }
    if (!CutChain()) return false;
    uint8_t bytes[4];
    StoreLe32(bytes, size_);
    const EntryLocator& at = core_->locator;
    if (!WriteEntryBytes(*volume_, EntryLocator{at.byteOffset + entry_field::kSize, at.sectorSize, 0}, bytes, 4)) {
        return false;
    }
    core_->recordedSize = size_;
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
