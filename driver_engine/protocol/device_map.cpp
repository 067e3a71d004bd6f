/*
 * Reads, queries and rewrites a tab-separated text map from device names to host paths, with link
 * and alias lines that point one name at another. Parse keeps well-formed lines and skips each bad
 * one on its own; Serialise writes the same line format back. FindDevice goes from name to name
 * through links, then aliases, until a device line matches or a step bound is reached, comparing
 * names with ASCII case folding. UpdateDeviceMap loads, changes and replaces the file under a lock
 * file, through a temporary file renamed into place.
 */
#include "driver_engine/protocol/device_map.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/runtime_dir.h"
#include "platform/text_lines.h"
#include "platform/whole_io.h"

namespace vesp::driver {
namespace {

// Limit handed to ReadToEnd for the map file: 1 MiB.
constexpr size_t kMaxMapBytes = 1 << 20;
// FindDevice checks the given name and at most 8 names reached from it, so a cycle such as a to b
// and b to a ends in nullptr instead of looping.
constexpr int kMaxResolveSteps = 8;

// Keeps empty fields: a, two tabs, then b gives a, an empty field and b, and a trailing tab gives
// an empty last field.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // With no tab left, substr with npos takes the rest of the line.
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// Base 0 lets strtoul read decimal, 0x hex or leading-0 octal, so type=0x7F and type=127 give the
// same byte; at most 4 characters, and any leftover text or value above 255 is refused.
std::optional<uint8_t> ParseByte(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  // The copy gives strtoul a terminated string, which a string_view need not be.
  std::string copy(text);
  char* end = nullptr;
  unsigned long value = std::strtoul(copy.c_str(), &end, 0);
  if (end == nullptr || *end != '\0' || value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

// Tabs separate the fields and are the only control character a line may hold.
bool HasControlCharacter(std::string_view line) {
  for (char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    // DEL (0x7F) counts too, so a line holding it is skipped whole.
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return true;
  }
  return false;
}

// ASCII only and independent of the locale; bytes above 0x7F compare unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

DeviceMap DeviceMap::Parse(std::string_view text) {
  DeviceMap map;
  platform::TextLines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    // Comments, empty lines and lines with control characters are dropped silently, so one bad
    // line costs only itself.
    if (line.empty() || line[0] == '#' || HasControlCharacter(line)) continue;
    std::vector<std::string_view> fields = SplitTabs(line);
    // Every kind needs a non-empty name and target in fields 1 and 2.
    if (fields.size() < 3 || fields[1].empty() || fields[2].empty()) continue;
    if (fields[0] == "device") {
      // A device's host path must be absolute.
      if (fields[2][0] != '/') continue;
      DeviceEntry entry;
      entry.name = fields[1];
      entry.hostPath = fields[2];
      bool good = true;
      for (size_t i = 3; i < fields.size() && good; ++i) {
        std::string_view option = fields[i];
        if (option == "removable") {
          entry.removable = true;
        } else if (option == "special") {
          entry.special = true;
        } else if (option.substr(0, 5) == "type=") {
          std::optional<uint8_t> type = ParseByte(option.substr(5));
          if (type)
            entry.partitionType = *type;
          else
            good = false;
        } else {
          good = false;
        }
      }
      // An unknown or malformed option drops the whole device line, not just the option.
      if (good) map.devices_.push_back(std::move(entry));
    } else if (fields[0] == "link" && fields.size() == 3) {
      // Link and alias lines take no options, so a fourth field drops them.
      map.links_.push_back({std::string(fields[1]), std::string(fields[2])});
    } else if (fields[0] == "alias" && fields.size() == 3) {
      map.aliases_.push_back({std::string(fields[1]), std::string(fields[2])});
    }
  }
  // Duplicate names are all kept in file order, and lookups return the first.
  return map;
}

DeviceMap DeviceMap::Load(const std::string& path) {
  // O_NOFOLLOW refuses a symlink as the map itself and O_NONBLOCK keeps opening a FIFO from
  // waiting; S_ISREG then rejects anything but a regular file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return DeviceMap();
  struct stat info {};
  std::string text;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            platform::ReadToEnd(fd, &text, kMaxMapBytes);
  close(fd);
  // A missing or unreadable map, or one that is not a regular file, gives an empty map, the same
  // as an empty file.
  return ok ? Parse(text) : DeviceMap();
}

std::optional<std::string> DeviceMap::DefaultPath() {
  std::optional<std::string> folder = platform::RuntimeDirectory();
  if (!folder) return std::nullopt;
  return *folder + "/devices";
}

// Always writes type=, so a default byte comes back as an explicit option; the order is devices,
// links, aliases, each line ending in a newline.
std::string DeviceMap::Serialise() const {
  std::string text;
  for (const DeviceEntry& entry : devices_) {
    text += "device\t" + entry.name + "\t" + entry.hostPath +
            "\ttype=" + std::to_string(entry.partitionType);
    if (entry.removable) text += "\tremovable";
    if (entry.special) text += "\tspecial";
    text += "\n";
  }
  for (const NameLink& link : links_) text += "link\t" + link.name + "\t" + link.target + "\n";
  for (const NameLink& alias : aliases_) {
    text += "alias\t" + alias.name + "\t" + alias.target + "\n";
  }
  return text;
}

// Stricter than the parser: a tab inside a field is refused too, as it would split the field when
// the text is parsed again.
bool DeviceMap::FieldsArePrintable() const {
  auto printable = [](const std::string& field) {
    for (char c : field) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
  };
  for (const DeviceEntry& entry : devices_) {
    if (!printable(entry.name) || !printable(entry.hostPath)) return false;
  }
  for (const std::vector<NameLink>* names : {&links_, &aliases_}) {
    for (const NameLink& link : *names) {
      if (!printable(link.name) || !printable(link.target)) return false;
    }
  }
  return true;
}

const DeviceEntry* DeviceMap::FindDevice(std::string_view name) const {
  std::string current(name);
  for (int step = 0; step <= kMaxResolveSteps; ++step) {
    for (const DeviceEntry& entry : devices_) {
      // Device entries are tried before the name is followed further, and a link is preferred over
      // an alias of the same name.
      if (NamesEqual(entry.name, current)) return &entry;
    }
    std::optional<std::string> next = LinkTarget(current);
    if (!next) next = AliasTarget(current);
    if (!next) return nullptr;
    current = *next;
  }
  return nullptr;
}

std::optional<std::string> DeviceMap::LinkTarget(std::string_view name) const {
  for (const NameLink& link : links_) {
    if (NamesEqual(link.name, name)) return link.target;
  }
  return std::nullopt;
}

std::optional<std::string> DeviceMap::AliasTarget(std::string_view name) const {
  for (const NameLink& alias : aliases_) {
    if (NamesEqual(alias.name, name)) return alias.target;
  }
  return std::nullopt;
}

void DeviceMap::SetAlias(std::string name, std::string target) {
  // Replacing moves the alias to the end of the list; only the first match is removed, so a
  // duplicate read from the file stays.
  RemoveAlias(name);
  aliases_.push_back({std::move(name), std::move(target)});
}

bool DeviceMap::RemoveAlias(std::string_view name) {
  for (auto it = aliases_.begin(); it != aliases_.end(); ++it) {
    if (NamesEqual(it->name, name)) {
      aliases_.erase(it);
      return true;
    }
  }
  return false;
}

bool UpdateDeviceMap(const std::string& path, bool (*change)(DeviceMap&, const void*),
                     const void* context) {
  // The exclusive flock on the sibling .lock file makes updaters going through this function take
  // turns; the lock file stays in place and closing it releases the lock.
  std::string lockPath = path + ".lock";
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return false;
  bool ok = flock(lock, LOCK_EX) == 0;
  if (ok) {
    DeviceMap map = DeviceMap::Load(path);
    // A change that returns false, or leaves a field with a control character, aborts with the map
    // file untouched.
    ok = change(map, context) && map.FieldsArePrintable();
    if (ok) {
      std::string text = map.Serialise();
      std::string temporary = path + ".new";
      int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      ok = fd >= 0 && platform::WriteFully(fd, text.data(), text.size());
      if (fd >= 0) {
        // fsync and close failures count as well, so the rename happens only after both succeed.
        ok = fsync(fd) == 0 && ok;
        ok = close(fd) == 0 && ok;
      }
      // rename replaces the map in one step, so Load sees either the old or the new text whole; on
      // any failure the .new file is removed.
      ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
      if (!ok) unlink(temporary.c_str());
    }
  }
  close(lock);
  return ok;
}

}  // namespace vesp::driver
