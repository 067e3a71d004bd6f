#include "driver_engine/system/file_system_kind.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

namespace vesp::driver {
namespace {

constexpr FileSystemTraits kFull{true, true};
constexpr FileSystemTraits kFatLike{false, false};

struct MagicRow {
  uint64_t magic;
  FileSystemTraits traits;
};

// File systems a container lands on in practice. FAT and exFAT are the ones that matter:
// they keep no holes (a gap is written out as zeros) and FAT holds no file of 4 GB.
constexpr MagicRow kMagics[] = {
    {0xEF53, kFull},          // ext2, ext3, ext4
    {0x58465342, kFull},      // xfs
    {0x9123683E, kFull},      // btrfs
    {0x01021994, kFull},      // tmpfs
    {0xF2F52010, kFull},      // f2fs
    {0x2FC12FC1, kFull},      // zfs
    {0xCA451A4E, kFull},      // bcachefs
    {0x3153464A, kFull},      // jfs
    {0x52654973, kFull},      // reiserfs
    {0x794C7630, kFull},      // overlay (holes are kept by the upper layer)
    {0x7366746E, kFull},      // ntfs3
    {0x5346544E, kFull},      // ntfs
    {0x15013346, kFull},      // udf
    {0x6969, kFull},          // nfs
    {0xFF534D42, kFull},      // cifs
    {0xFE534D42, kFull},      // smb2
    {0x4D44, kFatLike},       // msdos, vfat
    {0x2011BAB0, kFatLike},   // exfat
    {0x4244, kFatLike},       // hfs
    {0x482B, {false, true}},  // hfsplus
};

struct TypeRow {
  std::string_view name;
  FileSystemTraits traits;
};

// Names as the mount table gives them, also as the subtype of a FUSE mount ("vesp": the
// driver stand-in's own mounts, which serve FAT volumes).
constexpr TypeRow kTypes[] = {
    {"vesp", kFatLike},       {"vfat", kFatLike},
    {"msdos", kFatLike},      {"fat", kFatLike},
    {"fusefat", kFatLike},    {"exfat", kFatLike},
    {"exfat-fuse", kFatLike}, {"ntfs", kFull},
    {"ntfs-3g", kFull},       {"lowntfs-3g", kFull},
    {"ntfs3", kFull},         {"ext4", kFull},
    {"xfs", kFull},           {"btrfs", kFull},
    {"tmpfs", kFull},         {"hfsplus", {false, true}},
};

// The octal escapes (\040 for a space and so on) the kernel writes into mountinfo paths.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool ParseNumber(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 9) return false;
  uint32_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint32_t>(c - '0');
  }
  value = result;
  return true;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < line.size() && fields.size() < 64) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::string AbsoluteOf(const char* path) {
  if (path[0] == '/') return path;
  char folder[PATH_MAX];
  if (getcwd(folder, sizeof folder) == nullptr) return std::string();
  std::string absolute(folder);
  if (absolute.back() != '/') absolute += '/';
  return absolute + path;
}

// statfs and stat of the path, or of its nearest existing parent folder when the path (or
// a folder on its way) does not exist yet.
bool ExaminePath(std::string path, struct statfs& fs, struct stat& st) {
  for (int depth = 0; depth < PATH_MAX && !path.empty(); ++depth) {
    if (statfs(path.c_str(), &fs) == 0 && stat(path.c_str(), &st) == 0) return true;
    if (errno != ENOENT && errno != ENOTDIR) return false;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || path == "/") return false;
    path.resize(slash == 0 ? 1 : slash);
  }
  return false;
}

// Calls `use` with each line of the mountinfo text that has the mountinfo form.
template <typename Use>
void ForEachMount(std::string_view mountInfo, Use use) {
  size_t start = 0;
  while (start < mountInfo.size()) {
    size_t end = mountInfo.find('\n', start);
    if (end == std::string_view::npos) end = mountInfo.size();
    if (std::optional<MountEntry> entry = ParseMountInfoLine(mountInfo.substr(start, end - start)))
      use(*entry);
    start = end + 1;
  }
}

}  // namespace

std::string ReadMountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<FileSystemTraits> TraitsOfMagic(uint64_t magic) {
  for (const MagicRow& row : kMagics) {
    if (row.magic == magic) return row.traits;
  }
  return std::nullopt;
}

std::optional<FileSystemTraits> TraitsOfMountType(std::string_view type) {
  for (std::string_view prefix : {"fuseblk.", "fuse."}) {
    if (type.substr(0, prefix.size()) == prefix) {
      type.remove_prefix(prefix.size());
      break;
    }
  }
  for (const TypeRow& row : kTypes) {
    if (row.name == type) return row.traits;
  }
  return std::nullopt;
}

std::optional<MountEntry> ParseMountInfoLine(std::string_view line) {
  const std::vector<std::string_view> fields = SplitFields(line);
  // id, parent, major:minor, root, mount point, options, optional fields, "-", type, ...
  if (fields.size() < 8) return std::nullopt;
  MountEntry entry;
  const std::string_view device = fields[2];
  const size_t colon = device.find(':');
  if (colon == std::string_view::npos || !ParseNumber(device.substr(0, colon), entry.major) ||
      !ParseNumber(device.substr(colon + 1), entry.minor)) {
    return std::nullopt;
  }
  size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  if (separator + 1 >= fields.size()) return std::nullopt;
  entry.mountPoint = Unescape(fields[4]);
  entry.type = Unescape(fields[separator + 1]);
  return entry;
}

std::optional<std::string> MountTypeOfDevice(std::string_view mountInfo, uint32_t major,
                                             uint32_t minor) {
  std::optional<std::string> type;
  // A device mounted more than once answers with its last (uppermost) mount.
  ForEachMount(mountInfo, [&](const MountEntry& entry) {
    if (entry.major == major && entry.minor == minor) type = entry.type;
  });
  return type;
}

int MountCountIn(std::string_view mountInfo, std::string_view mountPoint) {
  int count = 0;
  ForEachMount(mountInfo, [&](const MountEntry& entry) {
    if (entry.mountPoint == mountPoint) ++count;
  });
  return count;
}

int32_t FileSystemTraitsOf(const char* path, FileSystemTraits& traits) {
  if (path == nullptr) return 90;
  if (path[0] == '\\') return 93;
  if (path[0] == '\0') return 1;
  const std::string absolute = AbsoluteOf(path);
  struct statfs fs {};
  struct stat st {};
  if (absolute.empty() || !ExaminePath(absolute, fs, st)) return 1;
  const uint64_t magic = static_cast<uint64_t>(static_cast<unsigned long>(fs.f_type));
  if (std::optional<FileSystemTraits> known = TraitsOfMagic(magic)) {
    traits = *known;
    return 0;
  }
  std::optional<std::string> type =
      MountTypeOfDevice(ReadMountInfo(), major(st.st_dev), minor(st.st_dev));
  std::optional<FileSystemTraits> named = type ? TraitsOfMountType(*type) : std::nullopt;
  // A file system we cannot name is taken to be an ordinary Linux one: every native file
  // system keeps holes and large files, FUSE ones that do not are named above.
  traits = named ? *named : kFull;
  return 0;
}

int32_t DriveSupportsSparseFiles(const char* path) {
  FileSystemTraits traits;
  const int32_t status = FileSystemTraitsOf(path, traits);
  if (status != 0) return status;
  return traits.sparseFiles ? 0 : -99;
}

}  // namespace vesp::driver
