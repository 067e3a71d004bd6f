// util.so exports exactly the functions its header declares, each with its declared type.
#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "driver_engine/include/TWLEngine.h"

// Defined in header_c_check.c, which is compiled as C; it returns TWL_STATUS_NOT_AVAILABLE
// converted to int.
extern "C" int TwlEngineHeaderCheckC(void);

namespace {

TEST(UtilExports, HeaderCompilesAsPlainC) { EXPECT_EQ(TwlEngineHeaderCheckC(), 5000); }

// The folder is VESP_BINARY_DIR, or the current folder when that is not set, followed by
// "/bin/util.so".
std::string UtilPath() {
  const char* bin = std::getenv("VESP_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/bin/util.so";
}

std::set<std::string> HeaderNames() {
  // The set merges duplicate names, so comparing its size with TWL_ENGINE_EXPORT_COUNT catches a
  // name listed twice.
  std::set<std::string> names;
#define VESP_COLLECT_NAME(result, name, params) names.insert(#name);
  TWL_ENGINE_EXPORTS(VESP_COLLECT_NAME)
#undef VESP_COLLECT_NAME
  return names;
}

// Every defined dynamic function symbol of util.so, as nm lists them.
std::set<std::string> DynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  std::string command = "nm -D --defined-only '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  // If popen fails, the set comes back empty, which the test using it reports.
  if (pipe == nullptr) return names;
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    char address[64], kind[8], name[400];
    // Each nm line reads as address, kind and name. Lines with fewer than three fields, such as
    // symbols without an address, are skipped.
    if (std::sscanf(line.data(), "%63s %7s %399s", address, kind, name) == 3) names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(UtilExports, HeaderListsSeventyNineDistinctExports) {
  EXPECT_EQ(HeaderNames().size(), static_cast<size_t>(TWL_ENGINE_EXPORT_COUNT));
}

TEST(UtilExports, DynamicSymbolTableEqualsHeaderList) {
  std::set<std::string> symbols = DynamicSymbols(UtilPath());
  ASSERT_FALSE(symbols.empty()) << "nm found nothing in " << UtilPath();
  // The sets must be equal, so any extra symbol or any missing export fails the test.
  EXPECT_EQ(symbols, HeaderNames());
}

TEST(UtilExports, EveryExportResolvesByName) {
  void* library = dlopen(UtilPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
#define VESP_CHECK_EXPORT(result, name, params)                         \
  {                                                                     \
    name##Fn bound = reinterpret_cast<name##Fn>(dlsym(library, #name)); \
    EXPECT_NE(bound, nullptr) << #name;                                 \
  }
  TWL_ENGINE_EXPORTS(VESP_CHECK_EXPORT)
#undef VESP_CHECK_EXPORT
  dlclose(library);
}

TEST(UtilExports, UnavailableExportsAnswer5000) {
  void* library = dlopen(UtilPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
#define VESP_CALL_UNAVAILABLE(result, name, params)                 \
  {                                                                 \
    auto bound = reinterpret_cast<name##Fn>(dlsym(library, #name)); \
    ASSERT_NE(bound, nullptr);                                      \
    EXPECT_EQ(bound(), 5000) << #name;                              \
  }
  // Each export on this list is called with no arguments and must answer 5000, the value that
  // header_c_check.c returns as TWL_STATUS_NOT_AVAILABLE.
  TWL_EXPORTS_UNAVAILABLE(VESP_CALL_UNAVAILABLE)
#undef VESP_CALL_UNAVAILABLE
  dlclose(library);
}

}  // namespace
