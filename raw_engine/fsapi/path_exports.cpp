// The path functions, each once as a template over the caller's text and then exported in
// its A (UTF-8) and W (UTF-16) form.
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/volume_ops.h"
#include "raw_engine/fsapi/export_guard.h"
#include "raw_engine/fsapi/text_arguments.h"

#include <cstring>

namespace VespRawDetail {
namespace {

// Converts one path argument; an unconvertible one sets the invalid-name code.
template <class Char>
bool PathArgument(FatVolume& volume, const Char* text, std::u16string& out) {
  // TextArgument converts the caller's text into UTF-16. When it fails, the invalid-name code is
  // recorded on the volume before returning, so every caller can return its own failure value
  // without setting a code itself. The test's "bad\xff.txt" ends up here.
  if (TextArgument(text, out)) return true;
  volume.SetLastError(TWL_ERROR_INVALID_NAME);
  return false;
}

// Looks up the volume and holds its lock through conversion, opening and registration. Every
// failure path returns TWL_INVALID_FILE. The inner catch can record out-of-memory because the
// volume is already known. The outer catch(...) keeps any other exception from leaving this
// exported call.
template <class Char>
TWLFileHandle FileOpen(TWLVolumeHandle handle, const Char* path, uint32_t flags) {
  try {
    const auto mounted = Volumes().Find(handle);
    // An unknown handle returns at once with no code set, because there is no volume yet to record
    // one on.
    if (!mounted) return TWL_INVALID_FILE;
    std::lock_guard<std::mutex> guard(mounted->lock);
    // This test comes after the lock is taken, so it and the open that follows see one state of
    // the entry.
    if (!mounted->volume) return TWL_INVALID_FILE;
    FatVolume& volume = *mounted->volume;
    try {
      std::u16string p;
      if (!PathArgument(volume, path, p)) return TWL_INVALID_FILE;
      std::unique_ptr<CFile> file = OpenFileStream(volume, p, flags);
      // A null stream returns without setting a code here. The test reads not-found after a
      // read-only open of a missing file, and that code can only come from OpenFileStream.
      if (!file) return TWL_INVALID_FILE;
      // Registered while the lock is held, so a closing volume always sees it.
      const TWLFileHandle opened =
          Files().Insert(std::make_shared<OpenFile>(mounted, std::move(file)));
      // Insert reports that it could not register the handle by returning TWL_INVALID_FILE. That
      // outcome is given to the caller as out of memory.
      if (opened == TWL_INVALID_FILE) volume.SetLastError(TWL_ERROR_OUT_OF_MEMORY);
      return opened;
    } catch (const std::bad_alloc&) {
      volume.SetLastError(TWL_ERROR_OUT_OF_MEMORY);
    }
  } catch (...) {}
  // Reached after a bad_alloc or any other exception, with the handle never registered.
  return TWL_INVALID_FILE;
}

// A bool operation on one path.
template <class Char, class Operation>
uint8_t OnPath(TWLVolumeHandle handle, const Char* path, Operation operation) {
  // uint8_t{0} is the fallback given to WithVolume. The lambda returns 0 on a bad path and maps
  // the operation's bool to 1 or 0, so C callers always get a single byte.
  return WithVolume(handle, uint8_t{0}, [&](FatVolume& volume) -> uint8_t {
    std::u16string p;
    if (!PathArgument(volume, path, p)) return 0;
    return operation(volume, p) ? 1 : 0;
  });
}

// A bool operation on a path and a second name or path.
template <class Char, class Operation>
uint8_t OnTwoPaths(TWLVolumeHandle handle, const Char* path, const Char* second,
                   Operation operation) {
  return WithVolume(handle, uint8_t{0}, [&](FatVolume& volume) -> uint8_t {
    std::u16string p, q;
    // The short-circuit skips converting the second name when the first fails. Either failure
    // leaves the same invalid-name code.
    if (!PathArgument(volume, path, p) || !PathArgument(volume, second, q)) return 0;
    return operation(volume, p, q) ? 1 : 0;
  });
}

template <class Char>
uint8_t FileGetAttr(TWLVolumeHandle handle, const Char* path) {
  // 0xFF is this call's failure value for a bad handle or an unconvertible path. The tests also
  // expect it for a missing entry, while an empty path gives 0.
  return WithVolume(handle, uint8_t{0xFF}, [&](FatVolume& volume) -> uint8_t {
    std::u16string p;
    if (!PathArgument(volume, path, p)) return 0xFF;
    return GetAttributes(volume, p);
  });
}

template <class Char>
void FileSetAttr(TWLVolumeHandle handle, const Char* path, uint32_t attributes) {
  WithVolume(handle, [&](FatVolume& volume) {
    std::u16string p;
    if (PathArgument(volume, path, p))
      SetAttributes(volume, p, static_cast<uint8_t>(attributes & 0xFF));
  });
}

template <class Char>
void FileGetDateTime(TWLVolumeHandle handle, const Char* path, uint32_t selector,
                     ::TWLDateTime* out) {
  WithVolume(handle, [&](FatVolume& volume) {
    std::u16string p;
    if (!PathArgument(volume, path, p)) return;
    // The null check comes after path conversion. So with a bad path and a null record, the code
    // is invalid-name, not invalid-argument.
    if (out == nullptr) {
      volume.SetLastError(TWL_ERROR_INVALID_ARGUMENT);
      return;
    }
    // The record keeps what it held when the selector is refused.
    TWLDateTime value;
    // Copies bytes between the caller's C record and the engine's own TWLDateTime. This relies on
    // the equal sizes asserted below.
    std::memcpy(&value, out, sizeof value);
    GetDateTime(volume, p, selector, &value);
    std::memcpy(out, &value, sizeof value);
  });
}

template <class Char>
void FileSetDateTime(TWLVolumeHandle handle, const Char* path, uint32_t selector,
                     const ::TWLDateTime* value) {
  WithVolume(handle, [&](FatVolume& volume) {
    std::u16string p;
    if (!PathArgument(volume, path, p)) return;
    if (value == nullptr) {
      volume.SetLastError(TWL_ERROR_INVALID_ARGUMENT);
      return;
    }
    TWLDateTime stamp;
    // Copies the caller's record into the engine's TWLDateTime byte for byte, as FileGetDateTime
    // does.
    std::memcpy(&stamp, value, sizeof stamp);
    SetDateTime(volume, p, selector, stamp);
  });
}

template <class Char>
uint32_t FileGetSize(TWLVolumeHandle handle, const Char* path) {
  // 0xFFFFFFFF is the failure value. The tests expect it for a missing file and for a handle whose
  // volume has been closed.
  return WithVolume(handle, uint32_t{0xFFFFFFFF}, [&](FatVolume& volume) -> uint32_t {
    std::u16string p;
    if (!PathArgument(volume, path, p)) return 0xFFFFFFFF;
    return FileSizeOf(volume, p);
  });
}

// The memcpy calls above copy sizeof of one record type into the other. Equal sizes keep them from
// reading or writing past either record.
static_assert(sizeof(TWLDateTime) == sizeof(::TWLDateTime));

// Thin wrappers give each engine call the exact signature that OnPath and OnTwoPaths invoke, so
// they can be passed as the Operation argument.
bool Delete(FatVolume& v, const std::u16string& p) { return DeleteEntry(v, p); }
bool MakeNewFolder(FatVolume& v, const std::u16string& p) { return MakeFolder(v, p); }
bool RemoveTree(FatVolume& v, const std::u16string& p) { return RemoveFolderTree(v, p); }
bool Rename(FatVolume& v, const std::u16string& p, const std::u16string& n) {
  return RenameEntry(v, p, n);
}
bool Move(FatVolume& v, const std::u16string& p, const std::u16string& d) {
  return MoveEntry(v, p, d);
}

}  // namespace
}  // namespace VespRawDetail

using VespRawDetail::Delete;
using VespRawDetail::FileGetAttr;
using VespRawDetail::FileGetDateTime;
using VespRawDetail::FileGetSize;
using VespRawDetail::FileOpen;
using VespRawDetail::FileSetAttr;
using VespRawDetail::FileSetDateTime;
using VespRawDetail::MakeNewFolder;
using VespRawDetail::Move;
using VespRawDetail::OnPath;
using VespRawDetail::OnTwoPaths;
using VespRawDetail::RemoveTree;
using VespRawDetail::Rename;

extern "C" {

// Each A/W pair calls one template. Char is deduced from the pointer type, which picks the UTF-8
// or UTF-16 conversion in TextArgument.
TWLFileHandle TWLFileOpenA(TWLVolumeHandle v, const char* path, uint32_t flags) {
  return FileOpen(v, path, flags);
}
TWLFileHandle TWLFileOpenW(TWLVolumeHandle v, const char16_t* path, uint32_t flags) {
  return FileOpen(v, path, flags);
}
uint8_t TWLFileDeleteA(TWLVolumeHandle v, const char* path) { return OnPath(v, path, Delete); }
uint8_t TWLFileDeleteW(TWLVolumeHandle v, const char16_t* path) { return OnPath(v, path, Delete); }
uint8_t TWLMakeDirectoryA(TWLVolumeHandle v, const char* path) {
  return OnPath(v, path, MakeNewFolder);
}
uint8_t TWLMakeDirectoryW(TWLVolumeHandle v, const char16_t* path) {
  return OnPath(v, path, MakeNewFolder);
}
uint8_t TWLRemoveDirectoryA(TWLVolumeHandle v, const char* path) {
  return OnPath(v, path, RemoveTree);
}
uint8_t TWLRemoveDirectoryW(TWLVolumeHandle v, const char16_t* path) {
  return OnPath(v, path, RemoveTree);
}
uint8_t TWLRenameA(TWLVolumeHandle v, const char* path, const char* newName) {
  return OnTwoPaths(v, path, newName, Rename);
}
uint8_t TWLRenameW(TWLVolumeHandle v, const char16_t* path, const char16_t* newName) {
  return OnTwoPaths(v, path, newName, Rename);
}
uint8_t TWLMoveA(TWLVolumeHandle v, const char* path, const char* destination) {
  return OnTwoPaths(v, path, destination, Move);
}
uint8_t TWLMoveW(TWLVolumeHandle v, const char16_t* path, const char16_t* destination) {
  return OnTwoPaths(v, path, destination, Move);
}
uint8_t TWLFileGetAttrA(TWLVolumeHandle v, const char* path) { return FileGetAttr(v, path); }
uint8_t TWLFileGetAttrW(TWLVolumeHandle v, const char16_t* path) { return FileGetAttr(v, path); }
void TWLFileSetAttrA(TWLVolumeHandle v, const char* path, uint32_t attributes) {
  FileSetAttr(v, path, attributes);
}
void TWLFileSetAttrW(TWLVolumeHandle v, const char16_t* path, uint32_t attributes) {
  FileSetAttr(v, path, attributes);
}
void TWLFileGetDateTimeA(TWLVolumeHandle v, const char* path, uint32_t selector, TWLDateTime* out) {
  FileGetDateTime(v, path, selector, out);
}
void TWLFileGetDateTimeW(TWLVolumeHandle v, const char16_t* path, uint32_t selector,
                         TWLDateTime* out) {
  FileGetDateTime(v, path, selector, out);
}
void TWLFileSetDateTimeA(TWLVolumeHandle v, const char* path, uint32_t selector,
                         const TWLDateTime* value) {
  FileSetDateTime(v, path, selector, value);
}
void TWLFileSetDateTimeW(TWLVolumeHandle v, const char16_t* path, uint32_t selector,
                         const TWLDateTime* value) {
  FileSetDateTime(v, path, selector, value);
}
uint32_t TWLFileGetSizeA(TWLVolumeHandle v, const char* path) { return FileGetSize(v, path); }
uint32_t TWLFileGetSizeW(TWLVolumeHandle v, const char16_t* path) { return FileGetSize(v, path); }

}  // extern "C"
