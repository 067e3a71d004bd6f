#include "raw_engine/fat/folder_entries.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/byte_order.h"
#include "raw_engine/fat/fat_file.h"
#include "raw_engine/fat/fat_names.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/folder_names.h"

namespace VespRawDetail {

using vesp::platform::LoadLe16;
using vesp::platform::LoadLe64;

namespace {

// Byte offsets of the 13 characters inside a long-name slot.
constexpr size_t kLongNameCharAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr size_t kMaxParts = (kMaxLongNameChars + 12) / 13;

// Slot bytes are compared eight at a time as little-endian words: byte b of a slot is
// bits (b % 8) * 8 up of word b / 8.
uint64_t WordAt(const uint8_t* bytes, size_t w) { return LoadLe64(bytes + w * 8); }

// Which bits of a character must equal the folded character `f` for the character to
// fold to it. FoldNameChar changes only a-z, U+00E0 to U+00FE (not U+00F7) and U+00FF:
// a folded A-Z or U+00C0 to U+00DE (not U+00D7) is met by itself and by the character
// 0x20 above it, which differ only in bit 5; U+0178 is also met by U+00FF, which no mask
// can say (0: looked at one by one); any other folded character only by itself.
constexpr uint16_t kMaskExact = 0xFFFF;
constexpr uint16_t kMaskEitherCase = 0xFFDF;
uint16_t FoldMask(char16_t f) {
  if ((f >= u'A' && f <= u'Z') || (f >= 0x00C0 && f <= 0x00DE && f != 0x00D7))
    return kMaskEitherCase;
  return f == 0x0178 ? 0 : kMaskExact;
}

// The long name sought as its long-name slots would hold it, part by part: its folded
// characters (the terminator behind the last) and, for each, the bits a slot's character
// must share with it to fold to it (no bits for slots beyond the name's length, which
// only hold fill). A slot of another name is told apart in a few word operations.
class LongNameProbe {
 public:
  explicit LongNameProbe(const std::u16string& folded) : length_(folded.size()) {
    if (length_ > kMaxLongNameChars) return;  // no long name on a volume is that long
    parts_ = length_ / 13 + 1;
    for (size_t p = 0; p < parts_; ++p) {
      uint8_t bytes[32] = {}, mask[32] = {};
      Part& part = part_[p];
      for (size_t i = 0; i < 13; ++i) {
        const size_t at = p * 13 + i;
        if (at > length_) break;
        const char16_t f = at < length_ ? folded[at] : 0;
        const uint16_t m = at < length_ ? FoldMask(f) : kMaskExact;
        if (m == 0) part.bothWays[part.bothWayCount++] = uint8_t(i);
        bytes[kLongNameCharAt[i]] = uint8_t(f);
        bytes[kLongNameCharAt[i] + 1] = uint8_t(f >> 8);
        mask[kLongNameCharAt[i]] = uint8_t(m);
        mask[kLongNameCharAt[i] + 1] = uint8_t(m >> 8);
      }
      for (size_t w = 0; w < 4; ++w) {
        part.bytes[w] = WordAt(bytes, w);
        part.mask[w] = WordAt(mask, w);
      }
    }
  }

  // How many slots a long name of this length has.
  size_t Parts() const { return parts_; }

  // Whether a long-name slot can be part of the name: its characters before the name's
  // end fold to the name's, the one at its end is the terminator.
  bool PartFits(const uint8_t* slot) const {
    const size_t order = slot[0] & 0x3F;
    if (order == 0) return false;
    if (order > parts_) return parts_ != 0;  // (none for a name no long name can be)
    const Part& part = part_[order - 1];
#if defined(__SSE2__)
    // The words lie in memory as the slot's bytes do (x86 is little-endian).
    auto half = [&](size_t at) {
      const auto* s = reinterpret_cast<const __m128i*>(slot + at);
      const auto* b = reinterpret_cast<const __m128i*>(part.bytes + at / 8);
      const auto* m = reinterpret_cast<const __m128i*>(part.mask + at / 8);
      return _mm_and_si128(_mm_xor_si128(_mm_loadu_si128(s), _mm_loadu_si128(b)),
                           _mm_loadu_si128(m));
    };
    const __m128i differ = _mm_or_si128(half(0), half(16));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) != 0xFFFF) return false;
#else
    uint64_t differ = 0;
    for (size_t w = 0; w < 4; ++w) differ |= (WordAt(slot, w) ^ part.bytes[w]) & part.mask[w];
    if (differ != 0) return false;
#endif
    for (size_t k = 0; k < part.bothWayCount; ++k) {
      const char16_t c = char16_t(LoadLe16(slot + kLongNameCharAt[part.bothWays[k]]));
      if (FoldNameChar(c) != 0x0178) return false;
    }
    return true;
  }

 private:
  struct Part {
    uint64_t bytes[4];
    uint64_t mask[4];
    uint8_t bothWays[13];  // characters folded to U+0178
    uint8_t bothWayCount = 0;
  };
  size_t length_;
  size_t parts_ = 0;
  Part part_[kMaxParts];
};

// Whether a short entry's name as shown (base, and a dot with the extension) can be the
// name sought. Only plain ASCII bytes are compared (they show and fold the same whatever
// the case flags say); any other byte may be anything. The name is laid out as the 11
// bytes of each short name that could show it (at most four ways: the extension one to
// three characters behind a dot, or none); an entry is compared with each in a few word
// operations.
class ShortNameProbe {
 public:
  explicit ShortNameProbe(const std::u16string& folded) {
    const size_t length = folded.size();
    if (length > 12) return;
    for (size_t ext = 0; ext <= 3; ++ext) {
      if (length < (ext > 0 ? ext + 1 : 0)) continue;
      const size_t base = ext > 0 ? length - ext - 1 : length;
      if (base > 8 || (ext > 0 && folded[base] != u'.')) continue;
      uint8_t bytes[16];
      std::memset(bytes, ' ', 11);
      std::memset(bytes + 11, 0, 5);
      // A character beyond ASCII can only meet a byte beyond ASCII, which fits anything.
      auto byteOf = [](char16_t c) { return c < 0x80 ? uint8_t(c) : uint8_t(0x80); };
      for (size_t i = 0; i < base && i < 8; ++i) bytes[i] = byteOf(folded[i]);
      for (size_t i = 0; i < ext && i < 3; ++i) bytes[8 + i] = byteOf(folded[base + 1 + i]);
      layouts_[count_++] = {WordAt(bytes, 0), WordAt(bytes, 1)};
    }
  }

  // `base`: the slot's bytes 0 to 7, `ext` its bytes 8 to 10, as little-endian words.
  bool CanBe(uint64_t base, uint64_t ext) const {
    if (count_ == 0) return false;
    const uint64_t raw[2] = {base, ext};
    for (size_t k = 0; k < count_; ++k) {
      if (Fits(raw, layouts_[k])) return true;
    }
    return false;
  }

 private:
  struct Layout {
    uint64_t words[2];
  };
  // Eight bytes at a time: a byte from 0x20 to 0x7F must equal the layout's once a-z is
  // folded to A-Z, as FoldNameChar folds; any other byte fits.
  static bool Fits(const uint64_t* raw, const Layout& layout) {
#if defined(__SSE2__)
    const __m128i x = _mm_set_epi64x(int64_t(raw[1]), int64_t(raw[0]));
    const __m128i want = _mm_set_epi64x(int64_t(layout.words[1]), int64_t(layout.words[0]));
    // Signed compares: bytes from 0x80 up are negative, so neither printable nor a-z.
    const __m128i printable = _mm_cmpgt_epi8(x, _mm_set1_epi8(0x1F));
    const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x60)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8(0x7B)));
    const __m128i folded = _mm_sub_epi8(x, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
    const __m128i same = _mm_cmpeq_epi8(folded, want);
    return _mm_movemask_epi8(_mm_andnot_si128(same, printable)) == 0;
#else
    constexpr uint64_t kEach = 0x0101010101010101ull;
    constexpr uint64_t kTop = 0x80 * kEach;
    uint64_t misfits = 0;
    for (size_t w = 0; w < 2; ++w) {
      const uint64_t x = raw[w];
      const uint64_t low = x & ~kTop;  // no sum below carries into the next byte
      const uint64_t ascii = ~x & kTop;
      const uint64_t printable = (low + 0x60 * kEach) & ascii;
      const uint64_t lower = (low + 0x1F * kEach) & ~(low + 0x05 * kEach) & ascii;
      const uint64_t differ = (x ^ (lower >> 2)) ^ layout.words[w];
      misfits |= (((differ & ~kTop) + 0x7F * kEach) | differ) & printable;
    }
    return misfits == 0;
#endif
  }

  Layout layouts_[4];
  size_t count_ = 0;
};

// Looks, slot by slot in folder order, for the first run of `wanted` slots a new entry may
// take: slots of deleted entries (their long-name slots too) that do not follow a
// long-name slot, whose characters would read as part of the new entry's name. What is
// left of a run behind the new entry still ends as before.
class FreeRunScan {
 public:
  explicit FreeRunScan(uint32_t wanted) : wanted_(wanted) {}
  // The slot at `position`, right behind the one seen before (or the first of a span
  // whose slot before is no long-name slot). True once a run is found.
  bool See(uint32_t position, const uint8_t* raw) {
    if (found_) return true;
    if (raw[0] == kEntryDeleted && (length_ > 0 || !afterLongName_)) {
      if (length_++ == 0) start_ = position;
      found_ = length_ >= wanted_;
    } else {
      length_ = 0;
    }
    afterLongName_ = raw[entry_field::kAttr] == kAttrLongName;
    return found_;
  }
  // The next slot seen is the first of another span.
  void Restart() {
    length_ = 0;
    afterLongName_ = false;
  }
  bool Found() const { return found_; }
  uint32_t Start() const { return start_; }
  // Whether the slots seen last were free up to the end of what was seen: where they begin.
  bool OpenRun(uint32_t* start) const {
    if (found_ || length_ == 0) return false;
    *start = start_;
    return true;
  }

 private:
  uint32_t wanted_;
  uint32_t length_ = 0;
  uint32_t start_ = 0;
  bool afterLongName_ = false;
  bool found_ = false;
};

// Walks a folder's slots straight from the sector cache from the stream's position to
// its end. `onShort(raw, nameWord, extWord)` sees every short entry (its bytes 0 to 7 and 8
// to 10 also as little-endian words), deleted or not, before anything else
// touches the cache; only an entry in use whose long-name slots or short name can be
// `name` is decoded in full (from where its long name begins) and handed to
// `onCandidate(entry, start, position)` with where its slots and its short entry lie,
// which returns true to end the walk there. Returns whether it
// ended there; `afterLast` receives the position behind the last short entry seen (the
// stream's starting position when there is none). With `free`, every slot up to the end
// mark is shown to it as well.
template <class OnShort, class OnCandidate>
bool WalkFolder(FatVolume& volume, IFatStream& stream, const std::u16string& name, DirEntry& entry,
                uint32_t& afterLast, OnShort onShort, OnCandidate onCandidate,
                uint32_t stopAt = kMaxFolderBytes, FreeRunScan* free = nullptr) {
  std::u16string folded(name);
  for (char16_t& c : folded) c = FoldNameChar(c);
  const LongNameProbe probe(folded);
  const ShortNameProbe shortProbe(folded);
  bool runFits = false;  // the long-name slots since the last run start can spell the name
  bool runOpen = false;  // a run of long-name slots began since the last short entry
  uint32_t runStart = 0;
  // Where the long-name slots right before the next short entry begin, numbered in
  // sequence or not: an entry is decoded from there, so that it knows all its slots.
  bool slotsOpen = false;
  uint32_t slotsStart = 0;
  afterLast = stream.Position();
  for (;;) {
    const uint32_t base = stream.Position();
    const uint8_t* slots = nullptr;
    const uint32_t count = stream.NextSlotRun(&slots);
    if (count == 0) return false;
    for (uint32_t k = 0; k < count; ++k) {
      const uint8_t* raw = slots + size_t(k) * kEntryBytes;
      const uint32_t position = base + k * kEntryBytes;
      if (raw[0] == kEntryEnd || (position >= stopAt && !runOpen && !slotsOpen)) return false;
      if (free != nullptr) free->See(position, raw);
      if (raw[entry_field::kAttr] == kAttrLongName) {
        if (raw[0] == kEntryDeleted) {
          slotsOpen = false;
        } else if (!slotsOpen) {
          slotsOpen = true;
          slotsStart = position;
        }
        if (raw[0] != kEntryDeleted && (raw[0] & 0x40) != 0) {
          runStart = position;
          runOpen = true;
          runFits = size_t(raw[0] & 0x3F) <= probe.Parts() && probe.PartFits(raw);
        } else if (runFits) {
          runFits = raw[0] != kEntryDeleted && probe.PartFits(raw);
        }
        continue;
      }
      afterLast = position + kEntryBytes;
      const uint64_t nameWord = WordAt(raw, 0);
      const uint64_t extWord = WordAt(raw, 1) & 0xFFFFFF;  // byte 11 is the attribute
      onShort(raw, nameWord, extWord);
      const bool inUse =
          raw[0] != kEntryDeleted && (raw[entry_field::kAttr] & kAttrVolumeLabel) == 0;
      const bool candidate = inUse && (runFits || shortProbe.CanBe(nameWord, extWord));
      // Decoded with its long name, also when it matches by its short name.
      const uint32_t start = slotsOpen ? slotsStart : runOpen ? runStart : position;
      runFits = false;
      runOpen = false;
      slotsOpen = false;
      if (!candidate) continue;
      // The stream ends up behind the entry again, and the slots are fetched anew from
      // there.
      stream.SetPosition(start);
      if (!ReadDirEntryInto(volume, stream, entry)) return false;
      if (onCandidate(entry, start, position)) return true;
      stream.SetPosition(position + kEntryBytes);
      break;
    }
  }
}

// The entry last found or made in this folder, read from its sectors, when it bears
// `name`; the empty entry otherwise.
DirEntry EntryAtLastPlace(FatVolume& volume, IFatStream& stream, uint32_t cluster,
                          const std::u16string& name) {
  const FatVolume::EntryPlace& place = volume.LastEntryPlace();
  if (place.folderCluster != cluster) return DirEntry{};
  DirEntry entry;
  stream.SetPosition(place.runStart);
  if (!ReadDirEntryInto(volume, stream, entry) ||
      stream.Position() != place.shortEntry + kEntryBytes || !MatchesName(entry, name))
    return DirEntry{};
  return entry;
}

// The entry whose slots begin at `place` in the folder, read from its sectors into `out`,
// when it bears `name`.
bool EntryAtPlace(FatVolume& volume, IFatStream& stream, const FolderNames::Place& place,
                  const std::u16string& name, DirEntry& out) {
  stream.SetPosition(place.runStart);
  return ReadDirEntryInto(volume, stream, out) &&
         stream.Position() == place.shortEntry + kEntryBytes && MatchesName(out, name);
}

// The folder's names when the volume holds them (made on first use).
FolderNames::Folder* HeldNames(FatVolume& volume, uint32_t cluster) {
  FolderNames* names = volume.Names();
  return names != nullptr ? names->Of(volume, cluster) : nullptr;
}

// The entry named `name` in the folder starting at `cluster`; the empty entry (code 12,
// or 5 / 9 when the folder could not be read) when there is none. Unless it is the entry
// last found or made, the folder is walked from its start; with `remember` the entry
// found becomes the one last found.
DirEntry FindInFolder(FatVolume& volume, uint32_t cluster, const std::u16string& name,
                      bool remember) {
  // The names first: the stream then runs on the chain they keep.
  const FolderNames::Folder* held = HeldNames(volume, cluster);
  auto stream = OpenClusterStream(volume, 1, cluster);
  if (held != nullptr) {
    FolderNames::Place place;
    if (!held->Find(name, nullptr, &place)) {
      volume.SetLastError(kFatNotFound);
      return DirEntry{};
    }
    DirEntry entry;
    if (EntryAtPlace(volume, *stream, place, name, entry)) {
      if (remember) volume.SetLastEntryPlace({cluster, place.runStart, place.shortEntry});
      return entry;
    }
    // Not what the folder holds (or unreadable): the folder is read as without names.
    volume.Names()->Drop(cluster);
  }
  // Names are most often looked up in the order of the folder (a listing, then each of
  // its entries): the walk starts behind the entry last found or made and wraps around to
  // where it began, so every entry is still read once at most.
  const FatVolume::EntryPlace place = volume.LastEntryPlace();
  const uint32_t resume = place.folderCluster == cluster ? place.shortEntry + kEntryBytes : 0;
  DirEntry entry = EntryAtLastPlace(volume, *stream, cluster, name);
  if (!entry.IsEmpty()) return entry;
  auto found = [&](const DirEntry& e, uint32_t start, uint32_t position) {
    if (!MatchesName(e, name)) return false;
    if (remember) volume.SetLastEntryPlace({cluster, start, position});
    return true;
  };
  uint32_t afterLast = 0;
  if (resume != 0) {
    stream->SetPosition(resume);
    if (WalkFolder(
            volume, *stream, name, entry, afterLast, [](const uint8_t*, uint64_t, uint64_t) {},
            found))
      return entry;
  }
  // From the start up to where the first part began (and over an entry whose long name
  // began before it).
  stream->SetPosition(0);
  if (!stream->HadError() &&
      WalkFolder(
          volume, *stream, name, entry, afterLast, [](const uint8_t*, uint64_t, uint64_t) {}, found,
          resume != 0 ? resume : kMaxFolderBytes))
    return entry;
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
  if (cluster == 0 && IsDotDot(entry)) return volume.RootFolderCluster();
  return volume.IsDataCluster(cluster) ? cluster : 0;
}

}  // namespace

bool ReadFolderForNewName(FatVolume& volume, IFatStream& folder, const std::u16string& name,
                          ShortNamePlanner& planner, uint32_t slots, NewEntrySpace* space,
                          DirEntry* existing, const DirEntry* leaving, uint32_t folderCluster) {
  *space = NewEntrySpace{};
  if (const FolderNames::Folder* held =
          folderCluster != 0 ? HeldNames(volume, folderCluster) : nullptr) {
    const EntryLocator* away = leaving != nullptr ? &leaving->locator : nullptr;
    FolderNames::Place place;
    if (!held->Find(name, away, &place)) {
      uint32_t leavingAt = 0;
      const bool leaves = leaving != nullptr &&
                          volume.Names()->PositionIn(folderCluster, leaving->locator, &leavingAt);
      space->end = held->End();
      space->shortName = held->PlanShortName(planner, leaves ? &leavingAt : nullptr);
      return false;
    }
    if (EntryAtPlace(volume, folder, place, name, *existing)) return true;
    // Not what the folder holds: it is read as without names.
    volume.Names()->Drop(folderCluster);
  }
  FreeRunScan free(slots);
  folder.SetPosition(0);
  const bool taken = WalkFolder(
      volume, folder, name, *existing, space->end,
      [&](const uint8_t* raw, uint64_t base, uint64_t ext) {
        if (leaving && std::equal(raw, raw + kEntryBytes, leaving->bytes.begin())) return;
        if (raw[0] != kEntryDeleted && raw[entry_field::kAttr] != kAttrVolumeLabel)
          planner.ObserveWords(base, uint32_t(ext));
      },
      [&](const DirEntry& e, uint32_t, uint32_t) {
        if (leaving && e.locator == leaving->locator) return false;
        return MatchesName(e, name);
      },
      kMaxFolderBytes, &free);
  if (taken) return true;
  space->shortName = planner.Choose();
  space->slotsSought = true;
  space->runFound = free.Found();
  space->run = free.Start();
  space->tailFound = free.OpenRun(&space->tail);
  return false;
}

namespace {

// Shows the slots of a folder from `from` up to `to` (or its end mark) to `free`: true once
// it found a run.
bool ScanSpan(IFatStream& folder, FreeRunScan& free, uint32_t from, uint32_t to) {
  folder.SetPosition(from);
  while (folder.Position() < to) {
    const uint32_t base = folder.Position();
    const uint8_t* run = nullptr;
    const uint32_t count = folder.NextSlotRun(&run);
    if (count == 0) return false;
    for (uint32_t k = 0; k < count && base + k * kEntryBytes < to; ++k) {
      const uint8_t* raw = run + size_t(k) * kEntryBytes;
      if (raw[0] == kEntryEnd) return false;
      if (free.See(base + k * kEntryBytes, raw)) return true;
    }
  }
  return false;
}

// The first run of free slots for a new entry of `slots` slots in a folder that was not
// walked for it: of a folder held by its names only the spans between its entries in use
// are read.
bool FindRun(FatVolume& volume, IFatStream& folder, uint32_t folderCluster, uint32_t slots,
             uint32_t* at) {
  FreeRunScan free(slots);
  const FolderNames* names = volume.Names();
  const FolderNames::Folder* held = names != nullptr ? names->Held(folderCluster) : nullptr;
  const bool found = held != nullptr ? held->EachGap(slots * kEntryBytes,
                                                     [&](uint32_t from, uint32_t to) {
                                                       // A span begins behind a short entry or at
                                                       // the start.
                                                       free.Restart();
                                                       return ScanSpan(folder, free, from, to);
                                                     })
                                     : ScanSpan(folder, free, 0, kMaxFolderBytes);
  if (found) *at = free.Start();
  return found;
}

// The first run of free slots for a new entry in a folder the mount holds the names of: the
// first free span between its entries that fits (its slots are read to be sure), else the
// free slots at its end, the folder growing by a cluster when they reach past its chain.
// False with the cause when neither can take it.
bool PlaceInFirstRun(FatVolume& volume, IFatStream& folder, uint32_t folderCluster,
                     const FolderNames::Folder& held, uint32_t slots, uint32_t* at) {
  uint32_t from = 0, to = 0;
  if (held.FirstFreeRun(slots, &from, &to)) {
    FreeRunScan free(slots);
    if (ScanSpan(folder, free, from, to)) {
      *at = free.Start();
      return true;
    }
    // What the names say is free is not (slots another system left): a slot-by-slot look
    // at every span between entries.
    if (FindRun(volume, folder, folderCluster, slots, at)) return true;
    if (folder.HadError()) {
      volume.SetLastError(kFatIoError);
      return false;
    }
  }
  CauseScope cause(volume);
  const uint32_t tail = held.FreeTail();
  if (!folder.ReachSlots(uint64_t(tail) + uint64_t(slots) * kEntryBytes)) {
    cause.Fail(kFatIoError);
    return false;
  }
  *at = tail;
  return true;
}

}  // namespace

bool PlaceNewEntry(FatVolume& volume, IFatStream& folder, uint32_t folderCluster,
                   const NewEntrySpace& space, uint32_t slots, uint32_t* at) {
  const uint64_t bytes = uint64_t(slots) * kEntryBytes;
  // The mount places an entry as a local FAT file system does: in the first run of free
  // slots that fits, the folder growing only when it has none.
  if (volume.Names() != nullptr) {
    const FolderNames::Folder* held = volume.Names()->Held(folderCluster);
    if (held != nullptr) return PlaceInFirstRun(volume, folder, folderCluster, *held, slots, at);
    if (space.slotsSought && space.runFound) {
      *at = space.run;
      return true;
    }
    if (space.slotsSought && space.tailFound && space.tail < space.end) {
      CauseScope cause(volume);
      if (folder.ReachSlots(space.tail + bytes)) {
        *at = space.tail;
        return true;
      }
    }
  }
  CauseScope cause(volume);
  if (folder.ReachSlots(space.end + bytes)) {
    *at = space.end;
    return true;
  }
  // Only a folder at its largest size or a full volume leaves the end unable to take it.
  const int32_t why = volume.LastError();
  if (why != kFatFolderFull && why != kFatVolumeFull) {
    cause.Fail(kFatIoError);
    return false;
  }
  volume.ResetLastError();
  bool found = false;
  if (space.slotsSought) {
    found = space.runFound;
    *at = space.run;
    // Free slots that reach up to the end mark begin an earlier end.
    if (!found && space.tailFound && space.tail < space.end &&
        folder.ReachSlots(space.tail + bytes)) {
      found = true;
      *at = space.tail;
    }
    volume.ResetLastError();
  } else {
    found = FindRun(volume, folder, folderCluster, slots, at);
    if (!found && folder.HadError()) {
      cause.Fail(kFatIoError);
      return false;
    }
  }
  if (!found) volume.SetLastError(why);
  return found;
}

std::pair<std::u16string, std::u16string> SplitPath(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  if (slash == std::u16string::npos) return {std::u16string(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

DirEntry LookupPath(FatVolume& volume, const std::u16string& path) {
  const EntryPoint call(volume);
  if (path.empty()) return RootDirEntry(volume);
  uint32_t folder = volume.RootFolderCluster();
  // As splitting at the last backslash gives it, one leading backslash names the root.
  size_t start = path.size() > 1 && path[0] == u'\\' ? 1 : 0;
  // A path has fewer parts than characters: the walk is bounded by its length.
  for (;;) {
    const size_t slash = path.find(u'\\', start);
    const std::u16string part =
        path.substr(start, slash == std::u16string::npos ? std::u16string::npos : slash - start);
    if (part.empty() || part == u"..") {
      volume.SetLastError(kFatNotFound);
      return DirEntry{};
    }
    // Only the path's last part is remembered: the folders on the way are looked up with
    // every path, and would each take the place of the entry the next call is about.
    DirEntry entry = FindInFolder(volume, folder, part, slash == std::u16string::npos);
    if (entry.IsEmpty()) return entry;
    if (slash == std::u16string::npos) {
      ShowOpenFileState(volume, entry);
      return entry;
    }
    if (!entry.IsFolder()) {
      volume.SetLastError(kFatNotFound);
      return DirEntry{};
    }
    folder = ClusterOfFolderEntry(volume, entry);
    if (folder == 0) {
      volume.SetLastError(kFatCorrupt);
      return DirEntry{};
    }
    start = slash + 1;
  }
}

void ShowOpenFileState(FatVolume& volume, DirEntry& entry) {
  const OpenFileTable* files = OpenFileTable::Find(volume);
  if (entry.IsFolder() || files == nullptr || !files->HasOpenCores()) return;
  const FileCore* core = files->OpenCore(entry.locator);
  if (!core) return;
  entry.SetSize(core->size);
  entry.SetFirstCluster(core->clusters.empty() ? 0 : core->clusters[0]);
}

bool PathRevisitsFolder(FatVolume& volume, const std::u16string& path) {
  std::vector<uint32_t> above = {volume.RootFolderCluster()};
  size_t start = path.size() > 1 && path[0] == u'\\' ? 1 : 0;
  // One part per round: bounded by the path's length.
  while (start < path.size()) {
    const size_t slash = path.find(u'\\', start);
    const std::u16string part =
        path.substr(start, slash == std::u16string::npos ? std::u16string::npos : slash - start);
    if (part.empty() || part == u"..") return false;
    const DirEntry entry = FindInFolder(volume, above.back(), part, false);
    if (entry.IsEmpty() || !entry.IsFolder()) return false;
    const uint32_t folder = ClusterOfFolderEntry(volume, entry);
    if (folder == 0) return false;
    // "." names the folder itself, which is no way back.
    if (part != u"." && std::find(above.begin(), above.end(), folder) != above.end()) return true;
    above.push_back(folder);
    if (slash == std::u16string::npos) break;
    start = slash + 1;
  }
  return false;
}

uint32_t FolderCluster(FatVolume& volume, const std::u16string& path) {
  if (path.empty()) return volume.RootFolderCluster();
  const DirEntry entry = LookupPath(volume, path);
  if (entry.IsEmpty() || !entry.IsFolder()) return 0;
  return ClusterOfFolderEntry(volume, entry);
}

namespace {

bool IsDotName(const DirEntry& entry) {
  return entry.bytes[0] == '.' &&
         (entry.bytes[1] == ' ' || (entry.bytes[1] == '.' && entry.bytes[2] == ' '));
}

// Walks the whole chain into the stream's list: how many bytes it holds (a crafted chain
// counts as far as a folder may reach).
bool ChainBytes(FatVolume& volume, CStream& stream, uint64_t* bytes) {
  const uint32_t cs = volume.ClusterSize();
  stream.EnsureChain(kMaxFolderBytes / cs, false);
  if (stream.HadError()) return false;
  *bytes = uint64_t(std::min<size_t>(stream.Chain().clusters.size(), kMaxFolderBytes / cs)) * cs;
  return true;
}

}  // namespace

bool ShapeOfFolder(FatVolume& volume, uint32_t cluster, FolderShape* shape) {
  *shape = FolderShape{};
  const bool fixedRoot = cluster == RootDirCluster && volume.Width().fixedRoot;
  FolderNames* names = volume.Names();
  if (fixedRoot) {
    shape->bytes = uint64_t(volume.Geometry().rootDirSectors) * volume.BytesPerSector();
    if (names != nullptr && names->FixedRootSubfolders()) {
      shape->subfolders = *names->FixedRootSubfolders();
      return true;
    }
  } else if (const FolderNames::Folder* held = HeldNames(volume, cluster)) {
    shape->subfolders = held->Subfolders();
    CStream stream(volume, 1, held->Chain(), true);
    return ChainBytes(volume, stream, &shape->bytes);
  }
  auto stream = OpenClusterStream(volume, 1, cluster);
  DirEntry entry;
  // Every slot is read once: the stream ends with the folder's largest size.
  while (ReadDirEntryInto(volume, *stream, entry)) {
    if (!entry.IsDeleted() && (entry.Attributes() & kAttrVolumeLabel) == 0 && entry.IsFolder() &&
        !IsDotName(entry))
      ++shape->subfolders;
  }
  if (stream->HadError()) return false;
  if (fixedRoot) {
    if (names != nullptr) names->SetFixedRootSubfolders(shape->subfolders);
    return true;
  }
  return ChainBytes(volume, static_cast<CStream&>(*stream), &shape->bytes);
}

DirEntry CreateEntry(FatVolume& volume, const std::u16string& path, uint8_t attribute,
                     const ShortEntryBytes* takeOver, DirEntry* found) {
  const EntryPoint call(volume);
  if (path.empty()) {
    volume.SetLastError(kFatInvalidName);
    return DirEntry{};
  }
  const auto [folderPath, name] = SplitPath(path);
  // The rule for names holds where a name is made: an entry that has a name the rule
  // refuses (another system made it) is still found and handed back.
  const bool refused = IsInvalidLongName(name);
  if (name.empty() || (refused && found == nullptr)) {
    volume.SetLastError(kFatInvalidName);
    return DirEntry{};
  }
  const uint32_t folder = FolderCluster(volume, folderPath);
  if (folder == 0) {
    volume.SetLastError(kFatFolderMissing);
    return DirEntry{};
  }
  // The names first: the stream then runs on the chain they keep.
  HeldNames(volume, folder);
  auto stream = OpenClusterStream(volume, 3, folder);
  ShortNamePlanner planner(name);
  // The long name is stored only when the name is no short name as it stands.
  const std::u16string longName = planner.IsExactShortName() ? std::u16string() : name;
  const uint32_t slots = SlotsForLongName(longName);
  DirEntry existing;
  NewEntrySpace space;
  if (ReadFolderForNewName(volume, *stream, name, planner, slots, &space, &existing, nullptr,
                           folder)) {
    if (found) {
      *found = existing;
    } else {
      volume.SetLastError(kFatNameExists);
    }
    return DirEntry{};
  }
  if (refused) {
    volume.SetLastError(kFatInvalidName);
    return DirEntry{};
  }
  if (stream->HadError()) {
    volume.SetLastError(kFatIoError);
    return DirEntry{};
  }
  if (volume.IsReadOnly()) {
    volume.SetLastError(kFatReadOnly);
    return DirEntry{};
  }
  if (!space.shortName) {
    volume.SetLastError(kFatNameExists);
    return DirEntry{};
  }

  // A folder owns one zero-filled cluster from the start; a file owns none until it
  // is written. It is had before the folder grows for the entry: the last free cluster
  // goes to the new folder, and the entry to a run of free slots.
  uint32_t cluster = 0;
  if ((attribute & kAttrFolder) && !takeOver) {
    cluster = volume.AllocateCluster(0);
    if (cluster == 0) return DirEntry{};
  }
  uint32_t at = 0;
  if (!PlaceNewEntry(volume, *stream, folder, space, slots, &at)) {
    if (cluster != 0) {
      const int32_t cause = volume.LastError();
      volume.FreeChain(cluster);
      volume.SetLastError(cause);
    }
    return DirEntry{};
  }
  DirEntry entry = NewDirEntry(volume, attribute, cluster, *space.shortName, longName);
  if (takeOver)
    std::copy(takeOver->begin() + entry_field::kCreateTenths, takeOver->end(),
              entry.bytes.begin() + entry_field::kCreateTenths);
  stream->SetPosition(at);
  bool written = false;
  {
    // (The folder reaches the slots already: only a failed sector write fails here.)
    CauseScope cause(volume);
    written = WriteDirEntry(entry, *stream);
    if (!written) cause.Fail(kFatIoError);
  }
  NoteEntryWritten(volume, folder, at, entry, written, *stream);
  if (!written) {
    const int32_t cause = volume.LastError();
    if (cluster != 0) volume.FreeChain(cluster);
    volume.SetLastError(cause);
    return DirEntry{};
  }
  // The next lookups of a new entry are most often of this very entry.
  volume.SetLastEntryPlace({folder, at, at + (slots - 1) * kEntryBytes});
  // The free-space counters (a folder's new cluster, a grown folder) go out when the
  // caller's operation ends or the file opened on the entry closes.
  return entry;
}

}  // namespace VespRawDetail
