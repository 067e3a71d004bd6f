// twldriver's command line: [--socket PATH] [--devices PATH] [--daemon]. Any process that
// can start the driver writes it, so it is parsed on its own, where a fuzz target reaches it.
#pragma once

#include <optional>
#include <string>

namespace vesp::driver {

struct DriverOptions {
  std::string socketPath;   // empty: the default socket in the runtime folder
  std::string devicesPath;  // empty: the default device map
  bool daemon = false;
};

// nullopt when an argument is unknown, a value is missing, empty or not an absolute path.
std::optional<DriverOptions> ParseDriverArguments(int argc, const char* const* argv);

}  // namespace vesp::driver
