/*
 * Checks ParseDriverArguments against tables: accepted lines with the socket, devices and daemon
 * values they must give, and refused lines that must yield nullopt.
 */
#include "driver_engine/driver/driver_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesp::driver {
namespace {

// Prepends the program name because parsing starts at argv[1]; the vector is taken by value, so
// the case's own list stays unchanged.
std::optional<DriverOptions> Parse(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "twldriver");
  return ParseDriverArguments(static_cast<int>(arguments.size()), arguments.data());
}

TEST(DriverOptions, AcceptsEachOptionAndTheirDefaults) {
  struct Case {
    std::vector<const char*> arguments;
    std::string socket, devices;
    bool daemon;
  };
  // The repeated --socket case expects /b, since the last value wins.
  const Case cases[] = {
      {{}, "", "", false},
      {{"--daemon"}, "", "", true},
      {{"--socket", "/run/s"}, "/run/s", "", false},
      {{"--devices", "/d/map", "--daemon"}, "", "/d/map", true},
      {{"--socket", "/a", "--socket", "/b"}, "/b", "", false},
      {{"--socket", "/s", "--devices", "/m"}, "/s", "/m", false},
  };
  for (const Case& c : cases) {
    const auto options = Parse(c.arguments);
    ASSERT_TRUE(options.has_value()) << c.arguments.size();
    EXPECT_EQ(options->socketPath, c.socket);
    EXPECT_EQ(options->devicesPath, c.devices);
    EXPECT_EQ(options->daemon, c.daemon);
  }
}

TEST(DriverOptions, RefusesUnknownArgumentsAndRelativeOrMissingValues) {
  // Each line fails for one reason: a value missing at the end, empty or relative, an unknown or
  // differently cased option, a stray word after --daemon, or the --socket=PATH form, which is
  // never split.
  const std::vector<std::vector<const char*>> cases = {
      {"--socket"},
      {"--devices"},
      {"--socket", ""},
      {"--socket", "relative"},
      {"--devices", "./m"},
      {"--help"},
      {"-d"},
      {"--daemon", "extra"},
      {"--socket=/run/s"},
      {"--DAEMON"},
      {""},
      {"--socket", "/s", "--devices"},
  };
  for (const auto& arguments : cases) EXPECT_FALSE(Parse(arguments).has_value()) << arguments[0];
}

}  // namespace
}  // namespace vesp::driver
