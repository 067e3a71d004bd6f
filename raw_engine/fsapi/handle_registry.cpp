/*
 * Keeps process-wide tables of mounted volumes, open files and find searches that the exports
 * resolve their handles through. Each open file and each search holds a shared_ptr to its
 * MountedVolume and releases its engine object under that volume's mutex. A search is stored in a
 * handle table and also in a map from its record's address to its table id, because the caller
 * holds only the record's address. Closing a volume first removes its handle, then releases its
 * files, ends its searches while leaving their records readable, and returns the sector source
 * after the volume is destroyed.
 */
#include "raw_engine/fsapi/handle_registry.h"

#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/find.h"
#include "raw_engine/fsapi/volume_registry.h"

#include <unordered_map>

namespace VespRawDetail {
namespace {

using vesp::platform::HandleKind;
using vesp::platform::HandleTable;

// The tables live as long as the process: exports may run until it ends.
struct FindRegistry {
  HandleTable<OpenFind> table{HandleKind::Find};
  std::mutex lock;
  // Maps a record's address to its table id. It is only changed while `lock` is held, together
  // with `table`.
  std::unordered_map<const TWLFindData*, int32_t> byRecord;
};

FindRegistry& Finds() {
  static auto* registry = new FindRegistry;
  return *registry;
}

}  // namespace

MountedVolume::MountedVolume(std::unique_ptr<FatVolume> mounted) : volume(std::move(mounted)) {}
MountedVolume::~MountedVolume() = default;

OpenFile::OpenFile(std::shared_ptr<MountedVolume> ownerVolume, std::unique_ptr<CFile> openFile)
    : owner(std::move(ownerVolume)), file(std::move(openFile)) {}

// The last shared_ptr can be dropped on any thread, so the close runs under the volume's lock to
// keep it out of the way of exports working on the same volume.
OpenFile::~OpenFile() {
  // Files are closed under their volume's lock; a file whose volume is gone has been
  // detached from it and writes nothing.
  if (file && owner) {
    std::lock_guard<std::mutex> guard(owner->lock);
    file.reset();
  }
}

OpenFind::OpenFind() = default;
// A search with no owner has no volume to lock, and in that case its state is not reset here.
OpenFind::~OpenFind() {
  if (state && owner) {
    std::lock_guard<std::mutex> guard(owner->lock);
    state.reset();
  }
}

HandleTable<MountedVolume>& Volumes() {
  static auto* table = new HandleTable<MountedVolume>(HandleKind::Volume);
  return *table;
}

HandleTable<OpenFile>& Files() {
  static auto* table = new HandleTable<OpenFile>(HandleKind::File);
  return *table;
}

TWLFindData* RegisterFind(const std::shared_ptr<OpenFind>& find) {
  FindRegistry& registry = Finds();
  std::lock_guard<std::mutex> guard(registry.lock);
  const int32_t id = registry.table.Insert(find);
  // Insert returns -1 when the table is full, and then no record is handed out.
  if (id == -1) return nullptr;
  find->id = static_cast<uint32_t>(id);
  find->record.findId = find->id;
  // The record is a member of OpenFind, so its address stays fixed while the table holds the
  // shared_ptr.
  registry.byRecord.emplace(&find->record, id);
  return &find->record;
}

std::shared_ptr<OpenFind> LookupFind(const TWLFindData* record) {
  FindRegistry& registry = Finds();
  std::lock_guard<std::mutex> guard(registry.lock);
  const auto it = registry.byRecord.find(record);
  if (it == registry.byRecord.end()) return nullptr;
  // Returns a shared_ptr, so the search stays alive while the caller uses it, even if it is closed
  // at the same time.
  return registry.table.Find(it->second);
}

std::shared_ptr<OpenFind> UnregisterFind(const TWLFindData* record) {
  FindRegistry& registry = Finds();
  std::lock_guard<std::mutex> guard(registry.lock);
  const auto it = registry.byRecord.find(record);
  if (it == registry.byRecord.end()) return nullptr;
  auto find = registry.table.Remove(it->second);
  // The map entry is erased as well, so a second close of the same record finds nothing and
  // returns null.
  registry.byRecord.erase(it);
  return find;
}

std::vector<std::shared_ptr<OpenFind>> FindsOf(const MountedVolume& volume) {
  return Finds().table.Collect(
      [&volume](const OpenFind& find) { return find.owner.get() == &volume; });
}

TWLVolumeHandle RegisterVolume(std::unique_ptr<FatVolume> volume) noexcept {
  try {
    if (!volume) return TWL_INVALID_VOLUME;
    auto mounted = std::make_shared<MountedVolume>(std::move(volume));
    const int32_t handle = Volumes().Insert(mounted);
    return handle;  // -1 when full; `mounted` then takes the volume down with it
  } catch (...) {
    return TWL_INVALID_VOLUME;
  }
}

// The handle is removed from the table before the lock is taken, so no new export can resolve it
// while the volume closes.
std::unique_ptr<IRawVespVolume> CloseVolume(TWLVolumeHandle handle) noexcept {
  try {
    const auto mounted = Volumes().Remove(handle);
    if (!mounted) return nullptr;
    std::lock_guard<std::mutex> guard(mounted->lock);
    for (const auto& file : Files().RemoveIf([&](const OpenFile& f) { return f.owner == mounted; }))
      file->file.reset();  // writes its size into its entry
    for (const auto& find : FindsOf(*mounted)) {
      // The caller's record stays readable until TWLFindClose; the search ends.
      find->state.reset();
      find->record.status = TWL_FIND_NO_MORE;
    }
    if (!mounted->volume) return nullptr;
    // The source is taken out before the volume is destroyed, so it survives the volume's final
    // writes and goes back to the caller.
    std::unique_ptr<IRawVespVolume> source = mounted->volume->TakeOwnedSource();
    mounted->volume.reset();  // writes the FSInfo counters back through the source
    return source;
  } catch (...) {
    return nullptr;
  }
}

void UnregisterVolume(TWLVolumeHandle handle) noexcept {
  try {
    // Dropping the returned source destroys it.
    CloseVolume(handle).reset();
  } catch (...) {}
}

}  // namespace VespRawDetail
