#include "raw_engine/fat/find.h"

#include <algorithm>
#include <cstring>

#include "platform/cp850.h"
#include "platform/utf16.h"
#include "raw_engine/fat/dir_entry.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/folder_entries.h"

namespace VespRawDetail {

namespace {

constexpr uint32_t kReadFolder = 1;  // stream flags for reading a folder

::TWLDateTime ToRecord(const TWLDateTime& t) {
  static_assert(sizeof(::TWLDateTime) == sizeof(TWLDateTime));
  ::TWLDateTime out;
  std::memcpy(&out, &t, sizeof out);
  return out;
}

// The stored short name (code page 850 bytes) as UTF-8, the text form of the record.
std::string ShortNameUtf8(const ShortEntryBytes& bytes) {
  std::u16string wide;
  for (const char c : ShortNameText(bytes)) wide += vesp::platform::Cp850ToUnicode(uint8_t(c));
  return vesp::platform::Utf16ToUtf8(wide).value_or(std::string());
}

}  // namespace

void CopyCut(std::u16string_view text, void* field, size_t room) {
  size_t count = std::min(text.size(), room - 1);
  // Do not leave half a surrogate pair at the cut.
  if (count < text.size() && count > 0 && text[count - 1] >= 0xD800 && text[count - 1] < 0xDC00)
    --count;
  auto* bytes = static_cast<uint8_t*>(field);
  std::memcpy(bytes, text.data(), count * sizeof(char16_t));
  std::memset(bytes + count * sizeof(char16_t), 0, (room - count) * sizeof(char16_t));
}

void CopyCut(std::string_view text, char* field, size_t room) {
  size_t count = std::min(text.size(), room - 1);
  while (count > 0 && count < text.size() && (uint8_t(text[count]) & 0xC0) == 0x80) --count;
  std::memcpy(field, text.data(), count);
  std::memset(field + count, 0, room - count);
}

// One folder being listed: its stream, its path, and the entry it stands on.
struct FindState::Level {
  std::unique_ptr<IFatStream> stream;
  std::u16string folder;
  uint32_t entriesRead = 0;
  bool ended = false;
  DirEntry entry;
  std::u16string displayName;
};

FindState::FindState(FatVolume& volume, WildcardPattern pattern, bool recurse)
    : volume_(volume), pattern_(std::move(pattern)), recurse_(recurse) {}

FindState::~FindState() = default;

std::unique_ptr<FindState> FindState::FindFirst(FatVolume& volume, std::u16string_view folder,
                                                std::u16string_view mask, bool recurse,
                                                TWLFindData& record) {
  const uint32_t findId = record.findId;
  std::memset(&record, 0, sizeof record);
  record.findId = findId;
  record.status = TWL_FIND_NO_MORE;

  std::unique_ptr<FindState> state(new FindState(volume, CompilePattern(mask), recurse));
  state->ended_ = true;
  const std::u16string folderPath(folder);
  const uint32_t cluster = FolderCluster(volume, folderPath);
  if (cluster == 0) return state;
  auto level = std::make_unique<Level>();
  level->stream = OpenClusterStream(volume, kReadFolder, cluster);
  if (!level->stream) return state;
  level->folder = folderPath;
  CopyCut(level->folder, record.folder, TWL_FIND_NAME_CHARS);
  state->entered_.insert(cluster);
  state->levels_.push_back(std::move(level));
  state->ended_ = false;
  state->FindNext(record);
  return state;
}

bool FindState::FindStep(Level& level) {
  while (!level.ended) {
    if (level.entriesRead >= kMaxEntriesPerFolder ||
        !ReadDirEntryInto(volume_, *level.stream, level.entry)) {
      level.ended = true;
      // A folder that could not be read to its end is no shorter folder.
      if (level.stream->HadError()) {
        const int32_t code = volume_.LastError();
        failedCode_ =
            code == TWL_FIND_ENTRY || code == TWL_FIND_NO_MORE ? int32_t(kFatIoError) : code;
      }
      break;
    }
    ++level.entriesRead;
    if (level.entry.IsDeleted() || level.entry.IsVolumeLabel()) continue;
    ShowOpenFileState(volume_, level.entry);
    level.displayName = DisplayName(level.entry);
    return true;
  }
  return false;
}

bool FindState::EnterFolder(const Level& parent) {
  if (levels_.size() > kMaxDepth) return false;
  const uint32_t cluster = parent.entry.FirstCluster();
  // A folder reached twice in one search is a cycle or a cross-link: list it once.
  if (!volume_.IsDataCluster(cluster) || !entered_.insert(cluster).second) return false;
  auto level = std::make_unique<Level>();
  level->stream = OpenClusterStream(volume_, kReadFolder, cluster);
  if (!level->stream) return false;
  level->folder =
      parent.folder.empty() ? parent.displayName : parent.folder + u"\\" + parent.displayName;
  // A path the record cannot hold whole would name another folder: not entered.
  if (level->folder.size() >= TWL_FIND_NAME_CHARS) return false;
  levels_.push_back(std::move(level));
  return true;
}

void FindState::FindNext(TWLFindData& record) {
  if (ended_) {
    record.status = failedCode_ != 0 ? failedCode_ : TWL_FIND_NO_MORE;
    return;
  }
  while (!levels_.empty()) {
    Level& current = *levels_.back();
    bool found = FindStep(current);
    while (found && recurse_ && (current.displayName == u"." || current.displayName == u".."))
      found = FindStep(current);
    if (failedCode_ != 0) break;
    if (!found) {
      if (levels_.size() == 1) break;
      levels_.pop_back();  // the walk resumes in the parent
      continue;
    }
    // Entered whether or not its name matches, and before its match is reported, so
    // the next step lists its contents.
    if (recurse_ && current.entry.IsFolder()) EnterFolder(current);
    if (!MatchPattern(current.displayName, pattern_)) continue;

    const ShortEntryBytes& e = current.entry.bytes;
    record.status = TWL_FIND_ENTRY;
    CopyCut(ShortNameUtf8(e), record.shortName, TWL_FIND_SHORT_NAME_BYTES);
    CopyCut(current.displayName, record.displayName, TWL_FIND_NAME_CHARS);
    CopyCut(current.folder, record.folder, TWL_FIND_NAME_CHARS);
    record.created = ToRecord(EntryDateTime(e, 0));
    record.lastAccess = ToRecord(EntryDateTime(e, 1));
    record.lastWrite = ToRecord(EntryDateTime(e, 2));
    record.fileSize = current.entry.Size();
    record.attributes = current.entry.Attributes();
    record.firstCluster = current.entry.FirstCluster();
    return;
  }
  ended_ = true;
  levels_.clear();  // releases every stream
  record.status = failedCode_ != 0 ? failedCode_ : TWL_FIND_NO_MORE;
}

}  // namespace VespRawDetail
