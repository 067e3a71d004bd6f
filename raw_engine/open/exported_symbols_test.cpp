// TWLRawEngine.so exports exactly the names its header lists, plus the members of the
// sector-source interface a host derives from; nothing linked into it leaks out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "raw_engine/include/TWLRawEngine.h"

namespace {

TEST(ExportedSymbols, AreExactlyTheHeaderListAndTheSourceInterface) {
  const char* binary = std::getenv("VESP_BINARY_DIR");
  ASSERT_NE(binary, nullptr);
  const std::string command =
      std::string("nm -D --defined-only --format=posix '") + binary + "/bin/TWLRawEngine.so'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char symbol[2048];
    if (std::sscanf(line, "%2047s", symbol) == 1) exported.insert(symbol);
  }
  ASSERT_EQ(pclose(pipe), 0);

#define TWL_NAME(name) #name,
  std::set<std::string> expected = {TWL_RAW_ENGINE_EXPORTS(TWL_NAME)};
#undef TWL_NAME
  // Constructors (default and copy, complete and base), the assignment, destructors
  // (deleting, complete, base), the table of virtual operations and the type
  // information of IRawVespVolume.
  for (const char* member :
       {"_ZN14IRawVespVolumeC1Ev", "_ZN14IRawVespVolumeC2Ev", "_ZN14IRawVespVolumeC1ERKS_",
        "_ZN14IRawVespVolumeC2ERKS_", "_ZN14IRawVespVolumeaSERKS_", "_ZN14IRawVespVolumeD0Ev",
        "_ZN14IRawVespVolumeD1Ev", "_ZN14IRawVespVolumeD2Ev", "_ZTV14IRawVespVolume",
        "_ZTI14IRawVespVolume", "_ZTS14IRawVespVolume"}) {
    expected.insert(member);
  }
  EXPECT_EQ(exported, expected);
}

}  // namespace
