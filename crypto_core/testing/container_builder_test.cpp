// The container builder against tools we did not write: mkfs.fat, mtools and fsck.fat
// make and check the plain images, and python3-cryptography reads an XTS container on
// its own (PBKDF2, AES-ECB key block, XTS sectors).
#include "crypto_core/testing/container_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "crypto_core/cipher/key_context.h"
#include "crypto_core/format/container_locator.h"
#include "crypto_core/format/header_records.h"
#include "crypto_core/format/key_slot.h"
#include "platform/byte_order.h"

using namespace vesp::testing;
using Bytes = std::vector<uint8_t>;

namespace {

// A missing file gives an empty vector, so comparisons against it fail rather than crash.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file; write errors are not reported.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Output is thrown away; the result is system()'s status, which is 0 only when the command exits
// with 0.
int RunQuiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Collects stdout over at most 1000 reads of up to 255 characters. If popen fails the result is
// empty, which fails any expected output.
std::string RunOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  for (int i = 0; i < 1000 && std::fgets(buffer, sizeof buffer, pipe) != nullptr; ++i)
    out += buffer;
  pclose(pipe);
  return out;
}

// Lets tests call LocateContainer on file bytes already in memory.
class MemoryReader : public vesp::crypto::ContainerByteReader {
 public:
  explicit MemoryReader(const Bytes& bytes) : bytes_(bytes) {}
  bool Length(uint64_t* length) override {
    *length = bytes_.size();
    return true;
  }
  // Reads at or past the end return 0, and reads near the end are shortened to the bytes left.
  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    if (offset >= bytes_.size()) return 0;
    const size_t n = std::min<uint64_t>(length, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }

 private:
  // Only a reference is kept, so the vector must outlive the reader.
  const Bytes& bytes_;
};

class ContainerBuilderTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory. mkfs.fat -C makes a 512 KiB image (1024 sectors)
  // labelled OUTER, and mcopy puts HELLO.TXT holding "hallo\n" into it.
  void SetUp() override {
    char pattern[] = "/tmp/vesp-builder-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    image_ = Path("plain.img");
    ASSERT_EQ(RunQuiet("/usr/sbin/mkfs.fat -C -n OUTER " + image_ + " 512"), 0);
    WriteFile(Path("hello.txt"), Bytes{'h', 'a', 'l', 'l', 'o', '\n'});
    ASSERT_EQ(RunQuiet("mcopy -i " + image_ + " " + Path("hello.txt") + " ::/HELLO.TXT"), 0);
  }
  // Removes the directory with every file the test made.
  void TearDown() override { RunQuiet("rm -rf " + dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Uses EXPECT rather than ASSERT, so a failed build or extract still returns whatever out.img
  // holds.
  Bytes MakeAndExtract(const ContainerRecipe& recipe, const std::string& password,
                       ContainerFacts* made = nullptr, ExtractFacts* got = nullptr) {
    std::string error;
    EXPECT_TRUE(MakeContainer(recipe, image_, Path("c.twly"), &error, made)) << error;
    ExtractOptions options;
    options.password = password;
    EXPECT_TRUE(ExtractImage(Path("c.twly"), options, Path("out.img"), &error, got)) << error;
    return ReadFile(Path("out.img"));
  }

  std::string dir_;
  std::string image_;
};

}  // namespace

TEST_F(ContainerBuilderTest, EveryVersionAndCipherRoundTripsThroughTheCore) {
  struct Case {
    int32_t version;
    int32_t code;
    int slot;
    uint32_t offset;
  };
  // The cases cover every allowed version and code pair, slots 1 to 5 and offsets from 0 to 496.
  const Case cases[] = {{6, 11, 1, 0}, {6, 12, 3, 100}, {6, 99, 5, 496},
                        {5, 11, 2, 7}, {5, 99, 4, 0},   {4, 11, 1, 300},
                        {4, 99, 5, 1}, {2, 11, 1, 0},   {2, 99, 1, 0}};
  const Bytes plain = ReadFile(image_);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "v" << c.version << " code " << c.code << " slot " << c.slot);
    ContainerRecipe recipe;
    recipe.version = c.version;
    recipe.cipherCode = c.code;
    recipe.offset = c.offset;
    recipe.passwords = {{c.slot, "geheim", 0}};
    ContainerFacts made;
    ExtractFacts got;
    EXPECT_EQ(MakeAndExtract(recipe, "geheim", &made, &got), plain);
    // With no carrier, the container starts right at the filler length.
    EXPECT_EQ(got.containerStart, c.offset);
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.cipherCode, c.code);
    // Version 2 has no slots, so facts.slot stays 0 there.
    if (c.version != 2) {
      EXPECT_EQ(got.slot, c.slot);
    }
    const Bytes file = ReadFile(Path("c.twly"));
    // For example, offset 100 gives 100 + 5632 header + 524288 image + 10240 tail.
    EXPECT_EQ(file.size(), c.offset + 5632 + plain.size() + 20 * 512);
    // The stored sectors are not the plain ones.
    EXPECT_NE(std::memcmp(file.data() + c.offset + 5632, plain.data(), 512), 0);
  }
}

TEST_F(ContainerBuilderTest, SeveralPasswordsOpenTheSameVolume) {
  ContainerRecipe recipe;
  // Slot 5 takes the empty password, which MakeContainer accepts.
  recipe.passwords = {{1, "eins", 0}, {3, "drei", 0}, {5, "", 0}};
  const Bytes plain = ReadFile(image_);
  std::string error;
  ASSERT_TRUE(MakeContainer(recipe, image_, Path("c.twly"), &error)) << error;
  struct Case {
    const char* password;
    int slot;
  };
  // ExtractImage with slot 0 tries each slot in turn; facts.slot shows which one opened.
  for (const Case& c : {Case{"eins", 1}, Case{"drei", 3}, Case{"", 5}}) {
    ExtractOptions options;
    options.password = c.password;
    ExtractFacts facts;
    ASSERT_TRUE(ExtractImage(Path("c.twly"), options, Path("out.img"), &error, &facts)) << error;
    EXPECT_EQ(facts.slot, c.slot);
    EXPECT_EQ(ReadFile(Path("out.img")), plain);
  }
  ExtractOptions wrong;
  wrong.password = "zwei";
  EXPECT_FALSE(ExtractImage(Path("c.twly"), wrong, Path("out.img"), &error));
  // The message when every slot reports a wrong password.
  EXPECT_EQ(error, "wrong password");
}

TEST_F(ContainerBuilderTest, ExtractedImagePassesFsckAndMtoolsReadsIt) {
  ContainerRecipe recipe;
  recipe.cipherCode = 99;
  MakeAndExtract(recipe, "password");
  // The -n option makes fsck.fat check without changing the image.
  EXPECT_EQ(RunQuiet("/usr/sbin/fsck.fat -n " + Path("out.img")), 0);
  EXPECT_EQ(RunOutput("mtype -i " + Path("out.img") + " ::/HELLO.TXT"), "hallo\n");
}

TEST_F(ContainerBuilderTest, ReplacedImageIsWhatTheNextExtractReturns) {
  ContainerRecipe recipe;
  recipe.cipherCode = 12;
  recipe.offset = 33;
  MakeAndExtract(recipe, "password");
  WriteFile(Path("new.txt"), Bytes{'n', 'e', 'u'});
  // Changes the extracted image with mtools before writing it back.
  ASSERT_EQ(RunQuiet("mcopy -i " + Path("out.img") + " " + Path("new.txt") + " ::/NEU.TXT"), 0);
  std::string error;
  ExtractOptions options;
  options.password = "password";
  ASSERT_TRUE(ReplaceImage(Path("c.twly"), options, Path("out.img"), &error)) << error;
  ASSERT_TRUE(ExtractImage(Path("c.twly"), options, Path("again.img"), &error)) << error;
  EXPECT_EQ(RunOutput("mtype -i " + Path("again.img") + " ::/NEU.TXT"), "neu");
  EXPECT_EQ(ReadFile(Path("again.img")), ReadFile(Path("out.img")));
}

TEST_F(ContainerBuilderTest, HiddenVolumeHasItsOwnStartAndKey) {
  const std::string hiddenImage = Path("hidden.img");
  // A 128 KiB hidden image, that is 256 sectors.
  ASSERT_EQ(RunQuiet("/usr/sbin/mkfs.fat -C -n INNER " + hiddenImage + " 128"), 0);
  // A start of 0 uses the default placement; 3000 lies past the outer end at 1035 and grows the
  // file.
  for (uint64_t start : {uint64_t{0}, uint64_t{3000}}) {
    SCOPED_TRACE(start);
    ContainerRecipe recipe;
    recipe.passwords = {{1, "aussen", 0}};
    recipe.hidden = HiddenVolumeRecipe{hiddenImage, "innen", start};
    std::string error;
    ContainerFacts made;
    ASSERT_TRUE(MakeContainer(recipe, image_, Path("c.twly"), &error, &made)) << error;
    ExtractOptions inner;
    inner.password = "innen";
    ExtractFacts facts;
    ASSERT_TRUE(ExtractImage(Path("c.twly"), inner, Path("inner.img"), &error, &facts)) << error;
    EXPECT_EQ(facts.slot, 2);
    // 11 header sectors + 1024 outer sectors - 256 hidden sectors = 779.
    const uint64_t expectedStart = start != 0 ? start : 11 + 1024 - 256;
    EXPECT_EQ(facts.dataStartSector, expectedStart);
    EXPECT_EQ(ReadFile(Path("inner.img")), ReadFile(hiddenImage));
    EXPECT_EQ(RunQuiet("/usr/sbin/fsck.fat -n " + Path("inner.img")), 0);

    ExtractOptions outer;
    outer.password = "aussen";
    ASSERT_TRUE(ExtractImage(Path("c.twly"), outer, Path("outer.img"), &error, &facts)) << error;
    EXPECT_EQ(facts.slot, 1);
    EXPECT_EQ(facts.dataStartSector, 0u);
    // HELLO.TXT still reads back, so the hidden sectors did not cover it.
    EXPECT_EQ(RunOutput("mtype -i " + Path("outer.img") + " ::/HELLO.TXT"), "hallo\n");
  }
}

TEST_F(ContainerBuilderTest, GluedContainerIsFoundThroughTheTrailerExceptVersionFour) {
  Bytes carrier(30001);
  std::mt19937 gen(5);
  // Fixed seed, so the carrier bytes are the same on every run.
  for (auto& b : carrier) b = static_cast<uint8_t>(gen());
  WriteFile(Path("carrier.exe"), carrier);
  const Bytes plain = ReadFile(image_);
  for (int32_t version : {6, 5, 4}) {
    SCOPED_TRACE(version);
    ContainerRecipe recipe;
    recipe.version = version;
    recipe.carrierPath = Path("carrier.exe");
    // Offset 20 after a 30001-byte carrier puts the container at 30021.
    recipe.offset = 20;
    std::string error;
    ASSERT_TRUE(MakeContainer(recipe, image_, Path("c.twly"), &error)) << error;
    const Bytes file = ReadFile(Path("c.twly"));
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 30001), carrier);
    // The trailer's first 8 bytes sit 10240 bytes before the end and hold the carrier size.
    EXPECT_EQ(vesp::platform::LoadBe64(file.data() + file.size() - 10240), 30001u);
    MemoryReader reader(file);
    vesp::crypto::ContainerLocation where;
    const bool found = vesp::crypto::LocateContainer(reader, &where);
    ExtractOptions options;
    options.password = "password";
    const bool extracted = ExtractImage(Path("c.twly"), options, Path("out.img"), &error);
    // A glued version-4 container is not found, so extraction fails too.
    if (version == 4) {
      EXPECT_FALSE(found);
      EXPECT_FALSE(extracted);
    } else {
      ASSERT_TRUE(found);
      EXPECT_TRUE(where.throughTrailer);
      EXPECT_EQ(where.start, 30021u);
      ASSERT_TRUE(extracted) << error;
      EXPECT_EQ(ReadFile(Path("out.img")), plain);
    }
  }
}

TEST_F(ContainerBuilderTest, RefusalRecipesGiveTheCoresCodes) {
  std::string error;
  ContainerRecipe invalid;
  // Version 4 with code 12 is refused unless the switch is set.
  invalid.version = 4;
  invalid.cipherCode = 12;
  EXPECT_FALSE(MakeContainer(invalid, image_, Path("c.twly"), &error));
  invalid.allowInvalidCombination = true;
  ASSERT_TRUE(MakeContainer(invalid, image_, Path("c.twly"), &error)) << error;
  // A version-4 signature naming XTS is none of the rows the search knows, so no
  // engine finds it (the slot opener's refusal of it is tested with the core).
  ExtractOptions options;
  options.password = "password";
  EXPECT_FALSE(ExtractImage(Path("c.twly"), options, Path("out.img"), &error));

  ContainerRecipe v5xts;
  v5xts.version = 5;
  v5xts.cipherCode = 12;
  v5xts.allowInvalidCombination = true;
  ASSERT_TRUE(MakeContainer(v5xts, image_, Path("c.twly"), &error)) << error;
  EXPECT_FALSE(ExtractImage(Path("c.twly"), options, Path("out.img"), &error));
  // Version 5 with code 12 is built, but the locator does not find it.
  EXPECT_EQ(error, "no container found");

  ContainerRecipe mismatch;
  // With an override, slot 1 goes through WrapIntoSlot with slot byte 12 instead of 10, and the
  // core refuses it with 3001.
  mismatch.passwords = {{1, "password", 12}};
  ASSERT_TRUE(MakeContainer(mismatch, image_, Path("c.twly"), &error)) << error;
  EXPECT_FALSE(ExtractImage(Path("c.twly"), options, Path("out.img"), &error));
  EXPECT_EQ(error, "key slot refused: 3001");

  // Slot 6 is above the range, slot 0 below it, and slot 2 is given twice.
  for (const std::vector<SlotPassword>& bad :
       {std::vector<SlotPassword>{{6, "x", 0}}, std::vector<SlotPassword>{{0, "x", 0}},
        std::vector<SlotPassword>{{2, "a", 0}, {2, "b", 0}}}) {
    ContainerRecipe badSlots;
    badSlots.passwords = bad;
    EXPECT_FALSE(MakeContainer(badSlots, image_, Path("c.twly"), &error));
  }
}

TEST_F(ContainerBuilderTest, VersionTwoRecordOpensWithTheCoresV2Check) {
  ContainerRecipe recipe;
  recipe.version = 2;
  recipe.cipherCode = 99;
  // The record sits at 150; OpenV2Header is given only the first 512 bytes, so the record must lie
  // inside them.
  recipe.v2RecordOffset = 150;
  recipe.v2RecordCode = 316;
  recipe.passwords = {{1, "alt", 0}};
  std::string error;
  ASSERT_TRUE(MakeContainer(recipe, image_, Path("c.twly"), &error)) << error;
  const Bytes file = ReadFile(Path("c.twly"));
  vesp::crypto::KeyContext* ctx = nullptr;
  int32_t version = 0;
  ASSERT_EQ(vesp::crypto::OpenV2Header(file.data(), 512, "alt", &version, &ctx), 0);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(ctx->cipher, 99);
  // Freed by hand, because no ContextPtr owns it here.
  vesp::crypto::FreeKeyContext(ctx);
}

TEST_F(ContainerBuilderTest, XtsContainerReadsBackWithPythonCryptography) {
  ContainerRecipe recipe;
  recipe.cipherCode = 12;
  recipe.offset = 100;
  // The password holds non-ASCII bytes, so both sides must derive keys from the raw bytes. The
  // literal is split so that "e" is not read as part of the hex escape.
  recipe.passwords = {{3,
                       "Gr\xF6\xDF"
                       "e",
                       0}};
  std::string error;
  ASSERT_TRUE(MakeContainer(recipe, image_, Path("c.twly"), &error)) << error;
  const std::string script = Path("read.py");
  // The script reads the container without the core. It finds the signature at 100 and derives 256
  // bytes with PBKDF2-HMAC-SHA1 (1000 rounds) from slot 3's salt. It checks both check bytes,
  // decrypts the key block with AES-ECB under dk[:32], checks two fields in it, and decrypts every
  // 97th sector with XTS using tweak n+1 in little-endian order.
  std::ofstream(script) << R"PY(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
data = open(sys.argv[1], 'rb').read()
plain = open(sys.argv[2], 'rb').read()
start = data.find(b'TWL6\x00\x0c' + bytes(10))
assert start == 100, start
h = data[start:start + 5632]
slot = 3
salt = h[2560 + 20 * (slot - 1):2580 + 20 * (slot - 1)]
dk = PBKDF2HMAC(hashes.SHA1(), 256, salt, 1000).derive(b'Gr\xf6\xdfe')
assert h[2660 + 2 * (slot - 1)] == dk[255] and h[2661 + 2 * (slot - 1)] == dk[254]
d = Cipher(algorithms.AES(dk[:32]), modes.ECB()).decryptor()
block = d.update(h[3072 + 512 * (slot - 1):3584 + 512 * (slot - 1)]) + d.finalize()
assert block[296] == 12
assert block[288:296] == bytes(8)
tweak_key, data_key = block[0:32], block[32:64]
for n in range(0, len(plain) // 512, 97):
    enc = data[start + 5632 + 512 * n:start + 5632 + 512 * (n + 1)]
    x = Cipher(algorithms.AES(data_key + tweak_key), modes.XTS((n + 1).to_bytes(16, 'little'))).decryptor()
    assert x.update(enc) + x.finalize() == plain[512 * n:512 * (n + 1)], n
print('ok')
)PY";
  // 2>&1 puts Python's errors into the compared output, so a failure shows its message.
  EXPECT_EQ(RunOutput("/usr/bin/python3 " + script + " " + Path("c.twly") + " " + image_ + " 2>&1"),
            "ok\n");
}

TEST_F(ContainerBuilderTest, CommandLineToolMakesAndExtracts) {
  // The test fails unless the environment names the build directory.
  const char* binary = std::getenv("VESP_BINARY_DIR");
  ASSERT_NE(binary, nullptr);
  const std::string tool = std::string(binary) + "/bin/twl_make_container";
  ASSERT_EQ(
      RunQuiet(
          tool + " make " + image_ + " " + Path("c.twly") +
          " --version 5 --cipher 99 --slot-password 4 vier --password-hex 476ff6df65 --offset 17"),
      0);
  const std::string out =
      RunOutput(tool + " extract " + Path("c.twly") + " " + Path("out.img") + " --password vier");
  // One key=value line; sectors=1024 comes from the decrypted boot sector.
  EXPECT_EQ(out, "start=17 version=5 cipher=99 slot=4 datastart=0 sectors=1024\n");
  EXPECT_EQ(ReadFile(Path("out.img")), ReadFile(image_));
  // A wrong password gives a non-zero exit.
  EXPECT_NE(
      RunQuiet(tool + " extract " + Path("c.twly") + " " + Path("out.img") + " --password falsch"),
      0);
  // The hex password given at make time opens slot 1 when that slot is named.
  EXPECT_EQ(RunQuiet(tool + " extract " + Path("c.twly") + " " + Path("out.img") +
                     " --password-hex 476ff6df65 --slot 1"),
            0);
  // The tool refuses the same version and cipher pair as the library.
  EXPECT_NE(RunQuiet(tool + " make " + image_ + " " + Path("c.twly") + " --version 4 --cipher 12"),
            0);
  // An unknown subcommand gives a non-zero exit.
  EXPECT_NE(RunQuiet(tool + " bogus"), 0);
}
