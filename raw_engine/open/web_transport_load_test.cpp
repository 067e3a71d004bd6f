// The web transport is loaded only when a web address is opened: a local open leaves
// libcurl (and the TLS and Kerberos libraries behind it) out of the process. This binary
// links nothing that needs libcurl, so the process starts without it.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "crypto_core/testing/container_builder.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/include/TWLRawEngine.h"
#include "raw_engine/source/testing/test_servers.h"

namespace {

namespace ft = vesp::fat_testing;
using VespRawDetail::testing::ServerKind;
using VespRawDetail::testing::TestServer;

bool CurlLoaded() {
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return false;
  dlclose(library);
  return true;
}

TEST(WebTransportLoad, LocalOpensLeaveItOutAndTheFirstWebOpenLoadsIt) {
  ASSERT_FALSE(CurlLoaded()) << "the test binary itself pulled libcurl in";
  ft::TempDir dir;
  const std::string image = dir.File("fat16.img");
  ASSERT_TRUE(ft::MakeFatImage(image, 4u << 20, {}));
  vesp::testing::ContainerRecipe recipe;
  recipe.passwords = {{1, "pw", 0}};
  std::string error;
  const std::string container = dir.File("local.twly");
  ASSERT_TRUE(vesp::testing::MakeContainer(recipe, image, container, &error)) << error;

  int32_t openError = -1;
  const TWLVolumeHandle local = VespOpenA(container.c_str(), "pw", 0, 0, 0, &openError);
  ASSERT_NE(local, TWL_INVALID_VOLUME) << openError;
  EXPECT_GT(TWLGetVolumeFreeSpace(local), 0u);
  VespClose(local);
  EXPECT_FALSE(CurlLoaded()) << "a local open loaded the web transport";

  auto nginx = TestServer::Start(ServerKind::kNginx, dir.Path());
  ASSERT_NE(nginx, nullptr);
  const std::string address = nginx->Base() + "/files/local.twly";
  const TWLVolumeHandle web = VespOpenUrlA(address.c_str(), "pw", 0, 0, 0, &openError);
  ASSERT_NE(web, TWL_INVALID_VOLUME) << openError;
  EXPECT_GT(TWLGetVolumeFreeSpace(web), 0u);
  VespClose(web);
  EXPECT_TRUE(CurlLoaded());
}

}  // namespace
