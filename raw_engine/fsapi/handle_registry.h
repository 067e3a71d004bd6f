// The engine's tables of volumes, open files and find searches. Every export resolves its
// handle here; the handle table refuses stale, closed and foreign values before anything
// is dereferenced. Each volume carries the one lock that serialises the exports working
// on it, its files and its searches.
#pragma once

#include "platform/handle_table.h"
#include "raw_engine/include/TWLRawEngine.h"

#include <memory>
#include <mutex>

namespace VespRawDetail {

class FatVolume;
class CFile;
class FindState;

struct MountedVolume {
  explicit MountedVolume(std::unique_ptr<FatVolume> mounted);
  ~MountedVolume();
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  std::mutex lock;
  std::unique_ptr<FatVolume> volume;  // null once the volume is closed
};

struct OpenFile {
  OpenFile(std::shared_ptr<MountedVolume> owner, std::unique_ptr<CFile> file);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  std::shared_ptr<MountedVolume> owner;
  std::unique_ptr<CFile> file;  // null once closed; only released under owner->lock
};

struct OpenFind {
  OpenFind();
  ~OpenFind();
  OpenFind(const OpenFind&) = delete;
  OpenFind& operator=(const OpenFind&) = delete;

  std::shared_ptr<MountedVolume> owner;  // null for a search that found no volume
  uint32_t id = 0;
  TWLFindData record{};              // the caller's find handle points here
  std::unique_ptr<FindState> state;  // null once the search can go no further
};

vesp::platform::HandleTable<MountedVolume>& Volumes();
vesp::platform::HandleTable<OpenFile>& Files();

// Find searches are named by the address of their record; the record's id field must
// also still hold the id the engine gave it.
TWLFindData* RegisterFind(const std::shared_ptr<OpenFind>& find);
std::shared_ptr<OpenFind> LookupFind(const TWLFindData* record);
std::shared_ptr<OpenFind> UnregisterFind(const TWLFindData* record);
std::vector<std::shared_ptr<OpenFind>> FindsOf(const MountedVolume& volume);

}  // namespace VespRawDetail
