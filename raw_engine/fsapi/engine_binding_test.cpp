// The engine as the program meets it: TWLRawEngine.so loaded by full path, every export
// looked up by name, a container made by the core's builder opened with a password,
// browsed, read and written, closed; the decrypted image then passes fsck.fat -n and
// mtools reads what the engine wrote.
#include "crypto_core/cipher/cipher_codes.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/fsapi/testing/export_helpers.h"
#include "raw_engine/fsapi/testing/fat_image.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace vesp::testing;
using vesp::fat_testing::RunTool;

namespace {

struct Engine {
#define TWL_ENGINE_FIELD(name) PFN_##name name = nullptr;
  TWL_RAW_ENGINE_EXPORTS(TWL_ENGINE_FIELD)
#undef TWL_ENGINE_FIELD
  void* library = nullptr;
};

std::string BinaryDir() {
  const char* binary = std::getenv("VESP_BINARY_DIR");
  return binary ? std::string(binary) + "/bin" : std::string();
}

class EngineBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string library = BinaryDir() + "/TWLRawEngine.so";
    tool_ = BinaryDir() + "/twl_make_container";
    if (!std::filesystem::exists(library) || !std::filesystem::exists(tool_))
      GTEST_SKIP() << "engine or container builder not built";
    engine_.library = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(engine_.library, nullptr) << dlerror();
#define TWL_ENGINE_BIND(name)                                                 \
  engine_.name = reinterpret_cast<PFN_##name>(dlsym(engine_.library, #name)); \
  ASSERT_NE(engine_.name, nullptr) << #name;
    TWL_RAW_ENGINE_EXPORTS(TWL_ENGINE_BIND)
#undef TWL_ENGINE_BIND
  }
  // Like the program, the test never unloads the engine: its tables live until the
  // process ends (and the leak checker must still see them then).

  Engine engine_;
  std::string tool_;
  vesp::fat_testing::TempDir folder_;
};

TEST_F(EngineBinding, ContainerIsBrowsedReadAndWrittenThroughTheLoadedLibrary) {
  const Engine& e = engine_;
  FatImage image(folder_.Path(), 16, 4096, {"-s", "1"});
  ASSERT_TRUE(image.MakeFolder("Fotos"));
  ASSERT_TRUE(image.PutFile("Fotos\\urlaub.txt", "Sonne und Meer"));
  const std::string container = folder_.File("drive.twly");
  ASSERT_EQ(RunTool({tool_, "make", image.path(), container, "--cipher",
                     std::to_string(VESP_CIPHER_AES_XTS), "--password", "geheim"})
                .exitCode,
            0);

  int32_t error = -1;
  EXPECT_EQ(e.VespOpenA(container.c_str(), "falsch", 0, 0, 0, &error), TWL_INVALID_VOLUME);
  EXPECT_EQ(error, TWL_OPEN_WRONG_PASSWORD);
  const TWLVolumeHandle v = e.VespOpenA(container.c_str(), "geheim", 0, 0, 0, &error);
  ASSERT_NE(v, TWL_INVALID_VOLUME);
  EXPECT_EQ(error, TWL_OPEN_OK);

  // Browse the way the file list does: find, loop while status 0, close.
  TWLFindData* find = e.TWLFindFirstExA(v, "", "*.txt", 1);
  ASSERT_NE(find, nullptr);
  ASSERT_EQ(+find->status, TWL_FIND_ENTRY);
  EXPECT_EQ(FieldUtf8(find->displayName), "urlaub.txt");
  EXPECT_EQ(FieldUtf8(find->folder), "Fotos");
  e.TWLFindNext(find);
  EXPECT_EQ(+find->status, TWL_FIND_NO_MORE);
  e.TWLFindClose(find);

  TWLFileHandle f = e.TWLFileOpenA(v, "Fotos\\urlaub.txt", TWL_OPEN_READ);
  ASSERT_NE(f, TWL_INVALID_FILE);
  char buffer[64] = {};
  EXPECT_EQ(e.TWLFileRead(f, buffer, sizeof buffer), 14u);
  EXPECT_STREQ(buffer, "Sonne und Meer");
  e.TWLFileClose(f);

  ASSERT_TRUE(e.TWLMakeDirectoryA(v, "Neu"));
  f = e.TWLFileOpenA(v, "Neu\\Übersicht.txt", TWL_OPEN_WRITE);
  ASSERT_NE(f, TWL_INVALID_FILE);
  const std::string text(5000, 'x');
  EXPECT_EQ(e.TWLFileWrite(f, text.data(), uint32_t(text.size())), text.size());
  e.TWLFileClose(f);
  EXPECT_TRUE(e.TWLRenameA(v, "Fotos\\urlaub.txt", "Urlaub 2024.txt"));
  EXPECT_GT(e.TWLGetVolumeFreeSpace(v), 0u);
  e.VespClose(v);

  // Closed: the handle names nothing any more.
  EXPECT_EQ(e.TWLFileGetSizeA(v, "Neu\\Übersicht.txt"), 0xFFFFFFFFu);
  EXPECT_EQ(e.TWLFileOpenA(v, "Neu\\Übersicht.txt", TWL_OPEN_READ), TWL_INVALID_FILE);

  const std::string plain = folder_.File("plain.img");
  ASSERT_EQ(RunTool({tool_, "extract", container, plain, "--password", "geheim"}).exitCode, 0);
  std::string report;
  EXPECT_TRUE(vesp::fat_testing::FsckClean(plain, &report)) << report;
  const auto listed = RunTool({"mdir", "-b", "-/", "-i", plain, "::/"}).output;
  EXPECT_NE(listed.find("::/Fotos/Urlaub 2024.txt"), std::string::npos) << listed;
  EXPECT_NE(listed.find("::/Neu/"), std::string::npos) << listed;
  const auto typed = RunTool({"mtype", "-i", plain, "::/Fotos/Urlaub 2024.txt"});
  EXPECT_EQ(typed.output, "Sonne und Meer");
}

}  // namespace

namespace {

// A container cut short (a download or copy that stopped) opens, but what lay behind its
// end is a read error: a listing that meets it ends with a failed status and the code,
// never as a shorter folder.
TEST_F(EngineBinding, ATruncatedContainerListsWithAReadErrorInsteadOfFewerEntries) {
  const Engine& e = engine_;
  FatImage image(folder_.Path(), 16, 16384, {"-s", "1"});
  ASSERT_TRUE(image.PutFile("vorne.bin", std::string(10u << 20, 'v')));  // pushes the folder back
  ASSERT_TRUE(image.MakeFolder("Hinten"));
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i)
    names.push_back("Datei mit langem Namen " + std::to_string(i) + ".txt");
  ASSERT_TRUE(image.PutFiles("Hinten", names, "x"));
  const std::string container = folder_.File("kurz.twly");
  ASSERT_EQ(RunTool({tool_, "make", image.path(), container, "--cipher",
                     std::to_string(VESP_CIPHER_AES_XTS), "--password", "geheim"})
                .exitCode,
            0);
  // Half the container is gone: the front (boot sector, FATs, root) stays, the folder
  // behind the 10 MiB file does not.
  std::filesystem::resize_file(container, std::filesystem::file_size(container) / 2);

  int32_t error = -1;
  const TWLVolumeHandle v = e.VespOpenA(container.c_str(), "geheim", 1, 0, 0, &error);
  ASSERT_NE(v, TWL_INVALID_VOLUME) << error;
  TWLFindData* root = e.TWLFindFirstA(v, "");
  int listed = 0;
  for (; root->status == TWL_FIND_ENTRY && listed < 10; e.TWLFindNext(root)) ++listed;
  EXPECT_EQ(+root->status, TWL_FIND_NO_MORE);
  EXPECT_EQ(listed, 2);
  e.TWLFindClose(root);

  TWLFindData* find = e.TWLFindFirstA(v, "Hinten");
  for (int i = 0; find->status == TWL_FIND_ENTRY && i < 100; ++i) e.TWLFindNext(find);
  EXPECT_EQ(+find->status, TWL_ERROR_DISK_IO);
  EXPECT_EQ(e.TWLGetLastError(v), TWL_ERROR_DISK_IO);
  e.TWLFindNext(find);  // final
  EXPECT_EQ(+find->status, TWL_ERROR_DISK_IO);
  e.TWLFindClose(find);
  e.VespClose(v);
}

}  // namespace
