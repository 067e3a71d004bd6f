// The HTTP source against servers on 127.0.0.1: the same containers read through HTTP
// must give the same sectors as the plain image, and every bad answer a clear error.
#include "raw_engine/source/http_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "raw_engine/source/curl_transport.h"
#include "raw_engine/source/file_source.h"
#include "raw_engine/source/testing/answer_server.h"
#include "raw_engine/source/testing/container_recipes.h"
#include "raw_engine/source/testing/test_servers.h"

namespace VespRawDetail {
namespace {

using VespRawDetail::testing::MakeXtsContainer;
using VespRawDetail::testing::ServerKind;
using VespRawDetail::testing::TempDir;
using VespRawDetail::testing::TestServer;

constexpr uint32_t kImageSectors = 2048;  // 1 MiB

class HttpSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    plain_ = new std::vector<uint8_t>(
        VespRawDetail::testing::MakePatternImage(*dir_ / "plain.img", kImageSectors));
    const std::string image = *dir_ / "plain.img";
    ok_ =
        MakeXtsContainer(image, *dir_ / "c.twly", "pw") &&
        MakeXtsContainer(image, *dir_ / "slot4.twly", "pw", {"--slot", "4", "--decoy-slot", "2"}) &&
        MakeXtsContainer(image, *dir_ / "glued.twly", "pw", {"--glue", "70000"}) &&
        MakeXtsContainer(image, *dir_ / "lead.twly", "pw", {"--lead", "100"}) &&
        MakeXtsContainer(image, *dir_ / "far.twly", "pw",
                         {"--data-start", std::to_string((5ull << 30) / 512)});
    scripted_ = TestServer::Start(ServerKind::kScripted, dir_->Path()).release();
    nginx_ = TestServer::Start(ServerKind::kNginx, dir_->Path()).release();
  }
  static void TearDownTestSuite() {
    delete scripted_;
    delete nginx_;
    delete plain_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_);
    ASSERT_NE(scripted_, nullptr);
    ASSERT_NE(nginx_, nullptr);
  }

  static void ExpectServesThePlainImage(CVespVolumeHTTPSource& source) {
    ASSERT_EQ(source.SectorCount(), kImageSectors);
    ASSERT_EQ(source.BytesPerSector(), 512);
    std::vector<uint8_t> got(kImageSectors * 512);
    // Single sectors through the cache for the first runs, large runs for the rest.
    for (uint32_t s = 0; s < 100; ++s)
      ASSERT_TRUE(source.ReadSectors(s, 1, got.data() + s * 512)) << s;
    ASSERT_TRUE(source.ReadSectors(100, kImageSectors - 100, got.data() + 100 * 512));
    EXPECT_TRUE(got == *plain_);
  }

  static std::string Scripted(const std::string& mode, const std::string& file) {
    return scripted_->Base() + "/" + mode + "/" + file;
  }

  static TempDir* dir_;
  static std::vector<uint8_t>* plain_;
  static bool ok_;
  static TestServer* scripted_;
  static TestServer* nginx_;
};
TempDir* HttpSourceTest::dir_ = nullptr;
std::vector<uint8_t>* HttpSourceTest::plain_ = nullptr;
bool HttpSourceTest::ok_ = false;
TestServer* HttpSourceTest::scripted_ = nullptr;
TestServer* HttpSourceTest::nginx_ = nullptr;

TEST_F(HttpSourceTest, OpensContainersAndServesThePlainImage) {
  const std::string nginx = nginx_->Base();
  const std::string login = "http://alice:s3cret@127.0.0.1:" + std::to_string(nginx_->Port());
  struct Case {
    const char* name;
    std::string address;
    uint16_t slot;
  };
  const Case cases[] = {
      {"plain address", nginx + "/files/c.twly", 1},
      {"redirected", nginx + "/moved/c.twly", 1},
      {"login in the address", login + "/auth/c.twly", 1},
      {"read-only slot after a chance match", nginx + "/files/slot4.twly", 4},
      {"glued", nginx + "/files/glued.twly", 1},
      {"container at byte 100", nginx + "/files/lead.twly", 1},
      {"HEAD without a length", Scripted("nolength", "c.twly"), 1},
      {"scripted server", Scripted("ok", "c.twly"), 1},
  };
  for (const auto& c : cases) {
    CVespVolumeHTTPSource source(c.address.c_str(), "pw", 0, 0);
    ASSERT_EQ(source.OpenError(), 0) << c.name;
    ASSERT_TRUE(source.IsOpen()) << c.name;
    EXPECT_EQ(source.OpenedSlot(), c.slot) << c.name;
    EXPECT_TRUE(source.IsReadOnly());
    std::vector<uint8_t> sector(512);
    EXPECT_FALSE(source.WriteSectors(0, 1, sector.data()));
    ExpectServesThePlainImage(source);
  }
}

TEST_F(HttpSourceTest, ReportsEveryBadAnswerAsItsOpenError) {
  const std::string nginx = nginx_->Base();
  struct Case {
    const char* name;
    std::string address;
    const char* password;
    int32_t error;
  };
  const std::string longPassword(101, 'p');
  const Case cases[] = {
      {"HEAD answers 404", Scripted("head404", "c.twly"), "pw", 16},
      {"missing file", nginx + "/files/none.twly", "pw", 16},
      {"needs a login", nginx + "/auth/c.twly", "pw", 16},
      {"redirect loop", Scripted("loop", "c.twly"), "pw", 16},
      {"too many redirects", Scripted("hop11", "c.twly"), "pw", 16},
      {"redirect to ftp", Scripted("toftp", "c.twly"), "pw", 16},
      {"ftp address", "ftp://127.0.0.1/c.twly", "pw", 14},
      {"file address", "file://" + (*dir_ / "c.twly"), "pw", 14},
      {"server ignores ranges", Scripted("ignore", "c.twly"), "pw", 13},
      {"answers cut short", Scripted("truncated", "c.twly"), "pw", 13},
      {"another range than asked", Scripted("badrange", "c.twly"), "pw", 13},
      {"glued, but no length for the trailer", Scripted("nolength", "glued.twly"), "pw", 13},
      {"wrong password", nginx + "/files/c.twly", "nope", 3},
      {"password over 100 bytes", nginx + "/files/c.twly", longPassword.c_str(), 3},
  };
  for (const auto& c : cases) {
    CVespVolumeHTTPSource source(c.address.c_str(), c.password, 0, 0);
    EXPECT_EQ(source.OpenError(), c.error) << c.name;
    EXPECT_FALSE(source.IsOpen()) << c.name;
    std::vector<uint8_t> sector(512);
    EXPECT_FALSE(source.ReadSectors(0, 1, sector.data())) << c.name;
  }
}

TEST_F(HttpSourceTest, PythonHttpServerIgnoresRangesAndTheOpenFailsCleanly) {
  auto python = TestServer::Start(ServerKind::kPythonHttpServer, dir_->Path());
  ASSERT_NE(python, nullptr);
  CVespVolumeHTTPSource source((python->Base() + "/c.twly").c_str(), "pw", 0, 0);
  EXPECT_EQ(source.OpenError(), 13);
  EXPECT_FALSE(source.IsOpen());
}

TEST_F(HttpSourceTest, ShortAnswersFailTheReadsTheyCannotFill) {
  CVespVolumeHTTPSource source(Scripted("short", "c.twly").c_str(), "pw", 0, 0);
  ASSERT_EQ(source.OpenError(), 0);
  std::vector<uint8_t> buffer(64 * 512);
  ASSERT_TRUE(source.ReadSectors(0, 1, buffer.data()));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 512, plain_->begin()));
  EXPECT_FALSE(source.ReadSectors(1000, 64, buffer.data()));  // half of it would arrive
}

TEST_F(HttpSourceTest, OpeningCostsOneRequestPerRunAndCacheHitsNone) {
  ASSERT_TRUE(scripted_->ResetStats());
  CVespVolumeHTTPSource source(Scripted("ok", "c.twly").c_str(), "pw", 0, 0);
  ASSERT_EQ(source.OpenError(), 0);
  long gets = 0, heads = 0;
  ASSERT_TRUE(scripted_->Stats(gets, heads));
  // HEAD, then remote sectors 0..31 hold the signature, the header and the boot sector.
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(gets, 1);
  std::vector<uint8_t> sector(512);
  ASSERT_TRUE(source.ReadSectors(0, 1, sector.data()));   // remote sector 11: cached
  ASSERT_TRUE(source.ReadSectors(20, 1, sector.data()));  // remote sector 31: cached
  ASSERT_TRUE(scripted_->Stats(gets, heads));
  EXPECT_EQ(gets, 1);
  ASSERT_TRUE(source.ReadSectors(21, 1, sector.data()));  // a new run
  ASSERT_TRUE(source.ReadSectors(52, 1, sector.data()));
  ASSERT_TRUE(scripted_->Stats(gets, heads));
  EXPECT_EQ(gets, 2);
  EXPECT_EQ(source.RequestCount(), 2u);
}

TEST_F(HttpSourceTest, ReadsAContainerBeyondFourGiB) {
  CVespVolumeHTTPSource source((nginx_->Base() + "/files/far.twly").c_str(), "pw", 0, 0);
  ASSERT_EQ(source.OpenError(), 0);
  ExpectServesThePlainImage(source);
}

TEST_F(HttpSourceTest, Utf16FormReadsLikeTheEightBitForm) {
  const std::string address =
      "http://alice:s3cret@127.0.0.1:" + std::to_string(nginx_->Port()) + "/auth/c.twly";
  const std::u16string wide(address.begin(), address.end());
  CVespVolumeHTTPSource source(wide.c_str(), u"pw", 0, 0);
  ASSERT_EQ(source.OpenError(), 0);
  ExpectServesThePlainImage(source);
}

}  // namespace
}  // namespace VespRawDetail

namespace VespRawDetail {
namespace {

// Serves a container from memory; fails the requests the test names, and from request
// `outOfTimeAt` on (when not 0) every request, as when the open's time has run out.
class MemoryTransport final : public IHttpTransport {
 public:
  MemoryTransport(std::vector<uint8_t> file, HttpHeadResult head, std::vector<int> failing,
                  int outOfTimeAt)
      : file_(std::move(file)),
        head_(head),
        failing_(std::move(failing)),
        outOfTimeAt_(outOfTimeAt) {}
  HttpHeadResult Head() override { return head_; }
  HttpRangeResult GetRange(uint64_t offset, size_t count, uint8_t* target) override {
    const int n = ++requests_;
    if (outOfTimeAt_ != 0 && n >= outOfTimeAt_) spent_ = true;
    if (spent_) return {};
    if (std::find(failing_.begin(), failing_.end(), n) != failing_.end()) return {};
    if (offset >= file_.size()) return {};
    const size_t available = std::min<uint64_t>(count, file_.size() - offset);
    std::copy_n(file_.begin() + static_cast<std::ptrdiff_t>(offset), available, target);
    return {true, available};
  }
  void Reset() override {}
  bool OpenTimeSpent() const override { return spent_; }

 private:
  std::vector<uint8_t> file_;
  HttpHeadResult head_;
  std::vector<int> failing_;
  int outOfTimeAt_;
  int requests_ = 0;
  bool spent_ = false;
};

TEST(HttpSourceOverMemory, HeadFailuresAndFailedSearchReadsGiveTheirCodes) {
  TempDir dir;
  VespRawDetail::testing::MakePatternImage(dir / "p.img", 2048);
  ASSERT_TRUE(MakeXtsContainer(dir / "p.img", dir / "c.twly", "pw"));
  ASSERT_TRUE(MakeXtsContainer(dir / "p.img", dir / "g.twly", "pw", {"--glue", "3000"}));
  ASSERT_TRUE(MakeXtsContainer(dir / "p.img", dir / "l.twly", "pw", {"--lead", "100"}));
  const auto plain = VespRawDetail::testing::ReadWholeFile(dir / "c.twly");
  const auto glued = VespRawDetail::testing::ReadWholeFile(dir / "g.twly");
  const auto lead = VespRawDetail::testing::ReadWholeFile(dir / "l.twly");
  const HttpHeadResult unknownSize{0, false, 0};
  struct Case {
    const char* name;
    const std::vector<uint8_t>& file;
    HttpHeadResult head;
    std::vector<int> failing;
    int32_t error;
    int outOfTimeAt = 0;
  };
  const Case cases[] = {
      {"all well", plain, {0, true, plain.size()}, {}, 0},
      {"HEAD could not be read", plain, {15, false, 0}, {}, 15},
      {"HEAD refused", plain, {16, false, 0}, {}, 16},
      // Sector 0 could not be read, the trailer then found the container: not trusted.
      {"a failed read during the search", glued, {0, true, glued.size()}, {1}, 6060},
      {"glued and found", glued, {0, true, glued.size()}, {}, 0},
      {"every read fails", plain, {0, true, plain.size()}, {1, 2, 3, 4, 5, 6}, 13},
      // At byte 100 the header is read on the container's own grid: a second request.
      {"the header cannot be read", lead, unknownSize, {2}, 11},
      {"unaligned and found", lead, unknownSize, {}, 0},
      // However far the open got, a server too slow for its bound failed the request.
      {"out of time during the search", plain, {0, true, plain.size()}, {}, 16, 1},
      {"out of time reading the header", lead, unknownSize, {}, 16, 2},
      {"out of time with the container found", glued, {0, true, glued.size()}, {1}, 16, 3},
  };
  for (const auto& c : cases) {
    CVespVolumeHTTPSource source(
        std::make_unique<MemoryTransport>(c.file, c.head, c.failing, c.outOfTimeAt), "pw");
    EXPECT_EQ(source.OpenError(), c.error) << c.name;
    EXPECT_EQ(source.IsOpen(), c.error == 0) << c.name;
  }
}

// The server of the report: it answers HEAD at once and then every range one byte a
// second. Each request ends at the low-speed limit, and the open as a whole at its bound,
// with the request's error. The limits are the product's, shortened.
TEST(HttpSourceOverScriptedAnswers, ATricklingServerEndsTheOpenAtItsBound) {
  VespRawDetail::testing::AnswerServer server;
  ASSERT_NE(server.Port(), 0);
  std::vector<std::string> answers = {"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n"};
  const std::string range =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-16383/1048576\r\n"
      "Content-Length: 16384\r\n\r\n" +
      std::string(16384, 'z');
  answers.resize(12, range);
  server.SetAnswers(answers);
  server.SetPace(1, 1, std::chrono::seconds(1));
  HttpLimits limits;
  limits.lowSpeedBytesPerSecond = 1024;
  limits.lowSpeedSeconds = 1;
  limits.openBound = std::chrono::milliseconds(2500);
  HttpAddress address;
  SplitHttpAddress(server.Base() + "/c.twly", address);
  const auto start = std::chrono::steady_clock::now();
  CVespVolumeHTTPSource source(CurlTransport::Create(address, limits), "pw");
  EXPECT_EQ(source.OpenError(), 16);
  EXPECT_FALSE(source.IsOpen());
  // Each request waited about a second: the bound ended the open before its search did.
  EXPECT_GE(server.Served(), 2u);
  EXPECT_LE(server.Served(), 4u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace VespRawDetail
