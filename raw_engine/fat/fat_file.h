// An open file: a cluster stream that keeps its directory entry's first cluster and size
// up to date, follows its entry when it is renamed or moved, and fails once its entry is
// deleted. Seeking and truncating.
#pragma once

#include <cstdint>

#include "fat/dir_entry.h"
#include "fat/fat_stream.h"

namespace VespRawDetail {

// The largest size a FAT file can have.
constexpr uint32_t kMaxFileSize = 0xFFFFFFFFu;

class CFile : public CStream {
public:
    CFile(FatVolume& volume, uint32_t flags, const DirEntry& entry);
    // Writes the size into the entry when it changed.
    ~CFile() override;

    uint32_t Read(void* buffer, uint32_t count) override;
    bool Write(const void* buffer, uint32_t count) override;

    const EntryLocator& Locator() const { return locator_; }
    bool IsDetached() const { return detached_; }
    // Called by the volume operations.
    void Relocate(const EntryLocator& newLocator) { locator_ = newLocator; }
    void Detach() { detached_ = true; }
    void DetachFromVolume() { detached_ = true; volume_ = nullptr; }
    // Another handle changed the chain of the same entry: start over from its entry.
    void ReloadChain(uint32_t firstCluster);
    // Writes the size into the entry now (when it changed).
    bool FlushSize();
    // Ends the file at the position (size 0 gives its clusters back), writes the entry.
    bool Truncate();

private:
    bool OnFirstClusterAllocated(uint32_t cluster) override;
    EntryLocator locator_;
    uint32_t recordedSize_;
    bool detached_ = false;
};

// Ends the file at its position and writes the size into its entry.
inline bool Truncate(CFile& file) { return file.Truncate(); }

// origin 0 from the start, 1 size minus offset, 2 position plus offset; others set code
// 7 and do not move. The target is kept within 0..size. Returns the old position.
uint32_t SeekFile(CFile& file, int32_t offset, uint32_t origin);

}  // namespace VespRawDetail
