// Find: lists a folder, optionally with all its subfolders, and reports the entries whose
// display names match a wildcard mask, one per step, into the caller's TWLFindData record.
// The walk is depth-first and pre-order, in directory order. Walking disk data is bounded:
// a folder is entered at most once per search, nesting stops at a fixed depth, and each
// folder yields at most as many entries as a FAT folder can hold.
#pragma once

#include "raw_engine/fat/find_pattern.h"
#include "raw_engine/include/TWLRawEngine.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace VespRawDetail {

class FatVolume;
class IFatStream;

class FindState {
 public:
  // Deepest folder level a recursive search enters below its start.
  static constexpr size_t kMaxDepth = 64;
  // Entries one folder can yield (a FAT folder holds at most 65536 slots).
  static constexpr uint32_t kMaxEntriesPerFolder = 65536;

  // Starts a search on `folder` (UTF-16 path, backslashes, empty = root) and fills
  // `record` with the first match, or status TWL_FIND_NO_MORE when there is none or the
  // folder does not exist. The record's findId field is left as it is.
  static std::unique_ptr<FindState> FindFirst(FatVolume& volume, std::u16string_view folder,
                                              std::u16string_view mask, bool recurse,
                                              TWLFindData& record);
  // Refills `record` with the next match, or sets TWL_FIND_NO_MORE; a folder that cannot
  // be read to its end ends the search with the volume's error code as the status (5 or
  // 9; never 0 or 3). Once the search has ended, nothing changes any more.
  void FindNext(TWLFindData& record);

  ~FindState();
  FindState(const FindState&) = delete;
  FindState& operator=(const FindState&) = delete;

 private:
  struct Level;
  FindState(FatVolume& volume, WildcardPattern pattern, bool recurse);

  // Moves one level to its own next entry; false at the end of its folder.
  bool FindStep(Level& level);
  bool EnterFolder(const Level& parent);

  FatVolume& volume_;
  WildcardPattern pattern_;
  bool recurse_;
  bool ended_ = false;
  int32_t failedCode_ = 0;                      // the volume's code when a folder could not be read
  std::vector<std::unique_ptr<Level>> levels_;  // [0] = the start folder, deepest last
  std::unordered_set<uint32_t> entered_;        // first clusters of folders entered
};

// Copies text into a fixed record field, cut to the field's room minus its terminating
// zero, never splitting a UTF-16 surrogate pair or a UTF-8 sequence. The field may sit at
// any address (the record is packed).
void CopyCut(std::u16string_view text, void* field, size_t room);
void CopyCut(std::string_view text, char* field, size_t room);

}  // namespace VespRawDetail
