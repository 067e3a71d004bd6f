/*
 * Reads twldriver's arguments left to right: a repeated --socket or --devices keeps its last
 * value, and any unknown argument or any missing, empty or relative value refuses the whole line.
 */
#include "driver_engine/driver/driver_options.h"

#include <string_view>

namespace vesp::driver {

std::optional<DriverOptions> ParseDriverArguments(int argc, const char* const* argv) {
  DriverOptions options;
  for (int i = 1; i < argc; ++i) {
    // A null entry reads as empty, which no option matches, so it is refused.
    const std::string_view argument = argv[i] != nullptr ? argv[i] : "";
    if (argument == "--daemon") {
      options.daemon = true;
    } else if ((argument == "--socket" || argument == "--devices") && i + 1 < argc &&
               argv[i + 1] != nullptr) {
      std::string value = argv[++i];
      if (value.empty() || value[0] != '/') return std::nullopt;
      (argument == "--socket" ? options.socketPath : options.devicesPath) = std::move(value);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace vesp::driver
