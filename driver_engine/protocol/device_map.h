// The small device map that stands in for the system's object name space: which NT
// device names ("\Device\Harddisk0\Partition1") are image files or block devices, which
// names are links to others ("\DosDevices\E:" -> "\Device\HarddiskVolume2"), and the DOS
// aliases the engine defines for raw access ("TWLformat1234" -> a device name).
//
// It is a text file in the runtime folder, one entry a line, fields separated by tabs:
//   device <TAB> name <TAB> absolute host path [<TAB> option]...
//          options: type=<partition type, decimal or 0x..>  removable  special
//   link   <TAB> name <TAB> target name
//   alias  <TAB> name <TAB> target name
// Lines that start with '#' and lines that do not parse are ignored. Names compare
// without regard to ASCII case, as object names do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesp::driver {

struct DeviceEntry {
  std::string name;
  std::string hostPath;
  uint8_t partitionType = 0x07;
  bool removable = false;
  bool special = false;
};

struct NameLink {
  std::string name;
  std::string target;
};

class DeviceMap {
 public:
  static DeviceMap Parse(std::string_view text);
  // Reads the map at path; a missing or unreadable file is an empty map.
  static DeviceMap Load(const std::string& path);
  // <runtime folder>/devices; nullopt when the runtime folder is refused.
  static std::optional<std::string> DefaultPath();

  std::string Serialise() const;
  // False when any name, path or target holds a control character (a tab or a line end
  // would make lines of its own in the file); such a map is never written.
  bool FieldsArePrintable() const;

  // The device a name stands for, following links and aliases (at most 8 steps).
  const DeviceEntry* FindDevice(std::string_view name) const;
  // The target of a link, exactly as stored; nullopt when the name is no link.
  std::optional<std::string> LinkTarget(std::string_view name) const;
  std::optional<std::string> AliasTarget(std::string_view name) const;

  void SetAlias(std::string name, std::string target);
  bool RemoveAlias(std::string_view name);

  const std::vector<DeviceEntry>& devices() const { return devices_; }

 private:
  std::vector<DeviceEntry> devices_;
  std::vector<NameLink> links_;
  std::vector<NameLink> aliases_;
};

// Changes the map file under an exclusive lock and replaces it atomically.
bool UpdateDeviceMap(const std::string& path, bool (*change)(DeviceMap&, const void*),
                     const void* context);

bool NamesEqual(std::string_view a, std::string_view b);

}  // namespace vesp::driver
