/*
 * Resolves backslash-separated paths on a FAT volume one folder at a time, and adds new entries to
 * a folder. Each step reads a folder's entries through a cluster stream, compares names and moves
 * on by the cluster the matching entry names. Failures return an empty DirEntry and leave their
 * reason in the volume's last error. CreateEntry reads the target folder once to catch a clashing
 * name and feed the short name planner, then writes where the entries end.
 */
#include "fat/path_lookup.h"

#include <algorithm>

#include "fat/fat_names.h"
#include "fat/fat_stream.h"
#include "fat/fat_volume.h"

namespace VespRawDetail {

namespace {

// The entry named `name` in the folder starting at `cluster`; the empty entry (code 12,
// or 5 when the folder could not be read) when there is none.
DirEntry FindInFolder(FatVolume& volume, uint32_t cluster, const std::u16string& name) {
    auto stream = OpenClusterStream(volume, 1, cluster);
    DirEntry entry;
    while (ReadDirEntryInto(volume, *stream, entry)) {
        if (MatchesName(entry, name)) return entry;
    }
    // A folder that could not be read keeps the code of its failure (5 or 9).
    if (!stream->HadError()) volume.SetLastError(kFatNotFound);
    return DirEntry{};
}

bool IsDotDot(const DirEntry& entry) {
    static constexpr uint8_t kDotDot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    return std::equal(kDotDot, kDotDot + 11, entry.bytes.begin());
}

// The cluster a folder entry leads to; only ".." leads to the root with cluster 0.
uint32_t ClusterOfFolderEntry(FatVolume& volume, const DirEntry& entry) {
    const uint32_t cluster = entry.FirstCluster();
    // A ".." entry in a folder just below the root holds cluster 0, which is mapped to the root's
    // own cluster; any other entry whose cluster lies outside the data area yields 0.
    if (cluster == 0 && IsDotDot(entry)) return volume.RootFolderCluster();
    return volume.IsDataCluster(cluster) ? cluster : 0;
}

}  // namespace

bool FindFreeSlotRun(IFatStream& root, uint32_t slots, uint32_t* position) {
    root.SetPosition(0);
    uint8_t raw[kEntryBytes];
    uint32_t runStart = 0;
    uint32_t runLength = 0;
    // Offsets step by one entry from the stream start; any live entry resets the run, and a short
    // read ends the scan with false. With slots 3 and entries live, deleted, deleted, end, the run
    // starts at byte 32 and completes at the end entry.
    for (uint32_t at = 0; root.Read(raw, kEntryBytes) == kEntryBytes; at += kEntryBytes) {
        if (raw[0] == kEntryDeleted || raw[0] == kEntryEnd) {
            if (runLength == 0) runStart = at;
            if (++runLength == slots) {
                *position = runStart;
                return true;
            }
        } else {
            runLength = 0;
        }
    }
    return false;
}

std::pair<std::u16string, std::u16string> SplitPath(const std::u16string& path) {
    const size_t slash = path.rfind(u'\\');
    // "a\b\c" splits into "a\b" and "c"; a name with no backslash gets the root, the empty string,
    // as its folder.
    if (slash == std::u16string::npos) return {std::u16string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

DirEntry LookupPath(FatVolume& volume, const std::u16string& path) {
    if (path.empty()) return RootDirEntry(volume);
    uint32_t folder = volume.RootFolderCluster();
    // As splitting at the last backslash gives it, one leading backslash names the root.
    size_t start = path.size() > 1 && path[0] == u'\\' ? 1 : 0;
    // A path has fewer parts than characters: the walk is bounded by its length.
    for (;;) {
        const size_t slash = path.find(u'\\', start);
        const std::u16string part = path.substr(start, slash == std::u16string::npos ? std::u16string::npos : slash - start);
        // An empty part, from a doubled or trailing backslash, and ".." are refused rather than
        // walked.
        if (part.empty() || part == u"..") {
            volume.SetLastError(kFatNotFound);
            return DirEntry{};
        }
        DirEntry entry = FindInFolder(volume, folder, part);
        // The last part may be a file or a folder; a missing part returns the empty entry with the
        // error FindInFolder set.
        if (entry.IsEmpty() || slash == std::u16string::npos) return entry;
        if (!entry.IsFolder()) {
            volume.SetLastError(kFatNotFound);
            return DirEntry{};
        }
        folder = ClusterOfFolderEntry(volume, entry);
        // An entry marked as a folder that names no data cluster marks the volume corrupt.
        if (folder == 0) {
            volume.SetLastError(kFatCorrupt);
            return DirEntry{};
        }
        start = slash + 1;
    }
}

uint32_t FolderCluster(FatVolume& volume, const std::u16string& path) {
    if (path.empty()) return volume.RootFolderCluster();
    const DirEntry entry = LookupPath(volume, path);
    if (entry.IsEmpty() || !entry.IsFolder()) return 0;
    return ClusterOfFolderEntry(volume, entry);
}

DirEntry CreateEntry(FatVolume& volume, const std::u16string& path, uint8_t attribute, const ShortEntryBytes* takeOver,
                     DirEntry* found) {
    if (path.empty()) {
        volume.SetLastError(kFatInvalidName);
        return DirEntry{};
    }
    const auto [folderPath, name] = SplitPath(path);
    if (IsInvalidLongName(name)) {
        volume.SetLastError(kFatInvalidName);
        return DirEntry{};
    }
    const uint32_t folder = FolderCluster(volume, folderPath);
    if (folder == 0) {
        volume.SetLastError(kFatInvalidName);
        return DirEntry{};
    }
    auto stream = OpenClusterStream(volume, 3, folder);
    ShortNamePlanner planner(name);
    DirEntry existing;
    uint32_t end = 0;
    for (;;) {
        // Taken before each read, so after the loop it is the offset where the folder's entries
        // stopped, which is where the new entry goes.
        end = stream->Position();
        if (!ReadDirEntryInto(volume, *stream, existing)) break;
        if (MatchesName(existing, name)) {
            // With `found`, a clash hands back the existing entry without setting an error.
            if (found) {
                *found = existing;
            } else {
                volume.SetLastError(kFatNameExists);
            }
            return DirEntry{};
        }
        if (!existing.IsDeleted() && existing.Attributes() != kAttrVolumeLabel) planner.Observe(existing.bytes.data());
    }
    // Checked only after the whole scan, so a name clash is reported ahead of an I/O failure or a
    // read-only volume.
    if (stream->HadError() || volume.IsReadOnly()) {
        volume.SetLastError(kFatIoError);
        return DirEntry{};
    }
    const auto shortName = planner.Choose();
    if (!shortName) {
        volume.SetLastError(kFatNameExists);
        return DirEntry{};
    }
    const std::u16string longName = planner.IsExactShortName() ? std::u16string() : name;
    const uint32_t slots = SlotsForLongName(longName);

    uint32_t at = end;
    // On FAT12 and FAT16 the root has a fixed size and cannot grow, so its bound is the stream
    // size; other folders may grow up to kMaxFolderBytes.
    const bool fixedRoot = folder == RootDirCluster && volume.FatType() != 32;
    if (fixedRoot && uint64_t(end) + slots * kEntryBytes > stream->GetSize()) {
        // A full fixed root takes a run of deleted slots instead.
        if (!FindFreeSlotRun(*stream, slots, &at)) {
            volume.SetLastError(kFatIoError);
            return DirEntry{};
        }
    } else if (!fixedRoot && uint64_t(end) + slots * kEntryBytes > kMaxFolderBytes) {
        volume.SetLastError(kFatIoError);
        return DirEntry{};
    }

    // A folder owns one zero-filled cluster from the start; a file owns none until it
    // is written.
    uint32_t cluster = 0;
    // Allocated only after every check has passed, so a refused name leaks no cluster; with
    // takeOver, the copied bytes, which in the FAT entry layout include the first cluster and
    // size, take its place.
    if ((attribute & kAttrFolder) && !takeOver) {
        cluster = volume.AllocateCluster(0);
        if (cluster == 0) return DirEntry{};
    }
    DirEntry entry = NewDirEntry(volume, attribute, cluster, *shortName, longName);
    if (takeOver) std::copy(takeOver->begin() + entry_field::kCreateTenths, takeOver->end(), entry.bytes.begin() + entry_field::kCreateTenths);
    stream->SetPosition(at);
    if (!WriteDirEntry(entry, *stream)) {
        volume.SetLastError(kFatIoError);
        // The cluster is given back and FsInfo flushed on both paths, since allocation changed the
        // free count.
        if (cluster != 0) volume.FreeChain(cluster);
        volume.FlushFsInfo();
        return DirEntry{};
    }
    volume.FlushFsInfo();
    return entry;
}

}  // namespace VespRawDetail
