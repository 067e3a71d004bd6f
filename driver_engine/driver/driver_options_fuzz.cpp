// twldriver's command line as whatever starts it may write it: the input's zero bytes
// separate the arguments.
//
// What it reaches: every branch of ParseDriverArguments (each option, a value missing,
// empty or relative, unknown and repeated arguments). An accepted line holds only
// absolute paths, and parsing it again from its own parts gives the same options.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver_engine/driver/driver_options.h"

using vesp::driver::DriverOptions;
using vesp::driver::ParseDriverArguments;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> parts = {"twldriver"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(char(data[i]));
    }
  }
  if (size > 0) parts.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& part : parts) argv.push_back(part.c_str());
  const auto options = ParseDriverArguments(int(argv.size()), argv.data());
  if (!options) return 0;
  for (const std::string* path : {&options->socketPath, &options->devicesPath}) {
    if (!path->empty() && (*path)[0] != '/') __builtin_trap();
  }
  std::vector<const char*> again = {"twldriver"};
  if (!options->socketPath.empty())
    again.insert(again.end(), {"--socket", options->socketPath.c_str()});
  if (!options->devicesPath.empty())
    again.insert(again.end(), {"--devices", options->devicesPath.c_str()});
  if (options->daemon) again.push_back("--daemon");
  const auto reparsed = ParseDriverArguments(int(again.size()), again.data());
  if (!reparsed || reparsed->socketPath != options->socketPath ||
      reparsed->devicesPath != options->devicesPath || reparsed->daemon != options->daemon)
    __builtin_trap();
  return 0;
}
