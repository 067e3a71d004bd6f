// The find functions. The find handle is the address of an engine-owned record; it is
// looked up in the find table before it is used, and the record's id field must still
// hold the id of that search.
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/find.h"
#include "raw_engine/fsapi/export_guard.h"
#include "raw_engine/fsapi/exported_codes.h"
#include "raw_engine/fsapi/text_arguments.h"

using VespRawDetail::FatVolume;
using VespRawDetail::FindState;
using VespRawDetail::LookupFind;
using VespRawDetail::OpenFind;
using VespRawDetail::RegisterFind;
using VespRawDetail::TextArgument;
using VespRawDetail::UnregisterFind;
using VespRawDetail::Volumes;

namespace {

// Shared by the four FindFirst exports. An unknown or closed volume still gets a registered record
// with status TWL_FIND_NO_MORE, so the caller's find, loop and close pattern works. Only a failed
// registration or an unexpected exception gives null.
template <class Char>
TWLFindData* FindFirstEx(TWLVolumeHandle handle, const Char* folder, const Char* mask,
                         uint32_t recurse) {
  try {
    auto find = std::make_shared<OpenFind>();
    find->record.status = TWL_FIND_NO_MORE;
    const auto mounted = Volumes().Find(handle);
    if (!mounted) return RegisterFind(find);  // no volume: a search that finds nothing
    std::lock_guard<std::mutex> guard(mounted->lock);
    if (!mounted->volume) return RegisterFind(find);
    FatVolume& volume = *mounted->volume;
    try {
      // The owner is set before registering, so TWLFindNext and TWLFindClose can take this
      // volume's lock. Registering before the arguments are checked means a bad name still returns
      // a closable record.
      find->owner = mounted;
      TWLFindData* record = RegisterFind(find);
      if (record == nullptr) return nullptr;
      std::u16string folderText, maskText;
      // When a folder or mask will not convert, the error is recorded and the status stays
      // TWL_FIND_NO_MORE.
      if (!TextArgument(folder, folderText) || !TextArgument(mask, maskText)) {
        volume.SetLastError(TWL_ERROR_INVALID_NAME);
        return record;
      }
      find->state =
          FindState::FindFirst(volume, folderText, maskText, (recurse & 0xFF) != 0, find->record);
      // FAT causes are mapped to exported codes here: kFatFolderFull is reported as
      // TWL_ERROR_DISK_IO.
      find->record.status = VespRawDetail::ExportedCode(find->record.status);
      return record;
    } catch (const std::bad_alloc&) {
      volume.SetLastError(TWL_ERROR_OUT_OF_MEMORY);
      find->state.reset();
      find->record.status = TWL_FIND_NO_MORE;
      // The record is handed out only if it is still in the find table.
      return LookupFind(&find->record) ? &find->record : nullptr;
    }
  } catch (...) {}
  return nullptr;
}

}  // namespace

extern "C" {

TWLFindData* TWLFindFirstA(TWLVolumeHandle v, const char* folder) {
  return FindFirstEx(v, folder, "*", 0);
}
TWLFindData* TWLFindFirstW(TWLVolumeHandle v, const char16_t* folder) {
  return FindFirstEx(v, folder, u"*", 0);
}
TWLFindData* TWLFindFirstExA(TWLVolumeHandle v, const char* folder, const char* mask,
                             uint32_t recurse) {
  return FindFirstEx(v, folder, mask, recurse);
}
TWLFindData* TWLFindFirstExW(TWLVolumeHandle v, const char16_t* folder, const char16_t* mask,
                             uint32_t recurse) {
  return FindFirstEx(v, folder, mask, recurse);
}

void TWLFindNext(TWLFindData* record) {
  try {
    const auto find = LookupFind(record);
    // A record with no owner comes from a search of a missing volume, so it stays at
    // TWL_FIND_NO_MORE.
    if (!find || !find->owner) return;
    std::lock_guard<std::mutex> guard(find->owner->lock);
    if (find->record.findId != find->id) return;  // not the record we handed out
    if (!find->state || !find->owner->volume) return;
    try {
      find->state->FindNext(find->record);
      find->record.status = VespRawDetail::ExportedCode(find->record.status);
    } catch (const std::bad_alloc&) {
      find->owner->volume->SetLastError(TWL_ERROR_OUT_OF_MEMORY);
      // Without state, every later TWLFindNext returns early and the status stays
      // TWL_FIND_NO_MORE.
      find->state.reset();
      find->record.status = TWL_FIND_NO_MORE;
    }
  } catch (...) {}
}

void TWLFindClose(TWLFindData* record) {
  try {
    // The record is unregistered first, so it can no longer be found by another call. Its state is
    // then destroyed under the volume's lock.
    const auto find = UnregisterFind(record);
    if (!find || !find->owner) return;
    std::lock_guard<std::mutex> guard(find->owner->lock);
    find->state.reset();  // closes every stream of the search
  } catch (...) {}
}

}  // extern "C"
