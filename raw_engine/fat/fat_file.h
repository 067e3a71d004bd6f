// An open file: a cluster stream that keeps its directory entry's first cluster and size
// up to date, follows its entry when it is renamed or moved, and fails once its entry is
// deleted. Seeking and truncating.
#pragma once

#include <cstdint>
#include <memory>

#include "fat/dir_entry.h"
#include "fat/fat_stream.h"

namespace VespRawDetail {

// The largest size a FAT file can have.
constexpr uint32_t kMaxFileSize = 0xFFFFFFFFu;

// What all open handles of one entry share: its chain and size (ChainState), where its
// entry lies, the size last written into that entry, and whether the entry is gone. The
// volume keeps one per entry while any handle of it is open.
struct FileCore : ChainState {
    EntryLocator locator;
    uint32_t recordedSize = 0;
    bool detached = false;  // the entry was deleted: the handles fail
    uint32_t handles = 0;
};

class CFile : public CStream {
public:
    // Shares the core of any other open handle of the same entry.
    CFile(FatVolume& volume, uint32_t flags, const DirEntry& entry);
    // Writes the size into the entry when it changed.
    ~CFile() override;

    uint32_t Read(void* buffer, uint32_t count) override;
    bool Write(const void* buffer, uint32_t count) override;

    const EntryLocator& Locator() const { return core_->locator; }
    bool IsDetached() const { return core_->detached; }
    FileCore& Core() { return *core_; }
    // Called by the volume when it closes before its files.
    void DetachFromVolume() { volume_ = nullptr; }
    // Writes the size into the entry now (when it changed).
    bool FlushSize();
    // Ends the file at the position (size 0 gives its clusters back), writes the entry.
    bool Truncate();

private:
    bool OnFirstClusterAllocated(uint32_t cluster) override;
    std::shared_ptr<FileCore> core_;
};

// Ends the file at its position and writes the size into its entry.
inline bool Truncate(CFile& file) { return file.Truncate(); }

// origin 0 from the start, 1 size minus offset, 2 position plus offset; others set code
// 7 and do not move. The target is kept within 0..size. Returns the old position.
uint32_t SeekFile(CFile& file, int32_t offset, uint32_t origin);

}  // namespace VespRawDetail
