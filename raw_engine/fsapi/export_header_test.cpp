// The export header: record layout as the program reads it, and the export list as the
// shared object really exports it.
#include "raw_engine/include/TWLRawEngine.h"

#include "browser/binders/RawEngineBindings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

extern "C" int TwlRawHeaderCheckC(void);

namespace {

TEST(ExportHeader, CompilesAsPlainC) { EXPECT_EQ(TwlRawHeaderCheckC(), 3 + 13); }

TEST(ExportHeader, FindDataFieldsSitAtTheirByteOffsets) {
  TWLFindData data{};
  auto* base = reinterpret_cast<unsigned char*>(&data);
  data.status = 0x01020304;
  EXPECT_EQ(base[0], 0x04);  // little-endian
  data.findId = 0xA1B2C3D4u;
  EXPECT_EQ(base[1110], 0xD4);
  EXPECT_EQ(base[1113], 0xA1);
  data.created.hundredths = 99;
  EXPECT_EQ(base[1059 + 12], 99);
  data.lastWrite.year = 2024;
  EXPECT_EQ(base[1085] | (base[1086] << 8), 2024);
}

#define TWL_NAME_STRING(name) #name,
constexpr std::array<const char*, TWL_RAW_ENGINE_EXPORT_COUNT> kExportNames = {
    TWL_RAW_ENGINE_EXPORTS(TWL_NAME_STRING)};
#undef TWL_NAME_STRING

TEST(ExportHeader, ListHoldsEachNameOnce) {
  std::set<std::string> names(kExportNames.begin(), kExportNames.end());
  EXPECT_EQ(names.size(), kExportNames.size());
}

// The program binds these 25 by name at start; each must be in the list.
TEST(ExportHeader, ListHoldsEveryExportTheProgramBinds) {
#define TWL_BOUND_NAME(name, text) #name,
  const char* bound[] = {VESP_RAW_ENGINE_BINDINGS(TWL_BOUND_NAME)};
#undef TWL_BOUND_NAME
  EXPECT_EQ(std::size(bound), 25u);
  std::set<std::string> names(kExportNames.begin(), kExportNames.end());
  for (const char* name : bound) EXPECT_TRUE(names.count(name)) << name;
}

// Every listed name is a dynamic symbol of TWLRawEngine.so, and the library exports no
// other plain C function.
TEST(ExportHeader, SharedObjectExportsExactlyTheList) {
  const char* binary = std::getenv("VESP_BINARY_DIR");
  ASSERT_NE(binary, nullptr);
  const std::filesystem::path library = std::filesystem::path(binary) / "bin" / "TWLRawEngine.so";
  if (!std::filesystem::exists(library)) GTEST_SKIP() << "no " << library;

  const std::string command = "nm -D --defined-only --format=posix '" + library.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> functions;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char symbol[2048];
    char kind = 0;
    if (std::sscanf(line, "%2047s %c", symbol, &kind) != 2) continue;
    const std::string name(symbol);
    if (kind == 'T' && name.rfind("_Z", 0) != 0) functions.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0);

  std::set<std::string> expected(kExportNames.begin(), kExportNames.end());
  for (const auto& name : expected) EXPECT_TRUE(functions.count(name)) << "missing " << name;
  for (const auto& name : functions) {
    if (name.rfind("_", 0) == 0) continue;  // _init, _fini and the like
    EXPECT_TRUE(expected.count(name)) << "unexpected export " << name;
  }
}

}  // namespace
