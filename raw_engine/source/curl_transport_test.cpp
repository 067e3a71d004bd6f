// The libcurl transport and the read-ahead against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "raw_engine/source/curl_transport.h"
#include "raw_engine/source/remote_reader.h"
#include "raw_engine/source/testing/answer_server.h"
#include "raw_engine/source/testing/test_servers.h"

namespace VespRawDetail {
namespace {

using VespRawDetail::testing::AnswerServer;
using VespRawDetail::testing::ServerKind;
using VespRawDetail::testing::TempDir;
using VespRawDetail::testing::TestServer;

constexpr size_t kFileSize = 300 * 512 + 100;  // not a whole number of sectors

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 7 + i / 512) & 0xFF);
  return data;
}

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const auto data = Pattern(kFileSize);
    std::ofstream(*dir_ / "c.twly", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), data.size());
    scripted_ = TestServer::Start(ServerKind::kScripted, dir_->Path()).release();
    nginx_ = TestServer::Start(ServerKind::kNginx, dir_->Path()).release();
  }
  static void TearDownTestSuite() {
    delete scripted_;
    delete nginx_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_NE(scripted_, nullptr);
    ASSERT_NE(nginx_, nullptr);
  }

  static std::unique_ptr<CurlTransport> Open(const std::string& address) {
    HttpAddress a;
    SplitHttpAddress(address, a);
    return CurlTransport::Create(a);
  }

  static TempDir* dir_;
  static TestServer* scripted_;
  static TestServer* nginx_;
};
TempDir* TransportTest::dir_ = nullptr;
TestServer* TransportTest::scripted_ = nullptr;
TestServer* TransportTest::nginx_ = nullptr;

TEST_F(TransportTest, HeadAnswersSizeOrTheOpenError) {
  struct Case {
    std::string address;
    int error;
    bool lengthKnown;
  };
  const std::string s = scripted_->Base();
  const std::string n = nginx_->Base();
  const Case cases[] = {
      {s + "/ok/c.twly", 0, true},
      {s + "/hop3/c.twly", 0, true},
      {s + "/hop10/c.twly", 0, true},
      {s + "/hop11/c.twly", 16, false},
      {s + "/loop/c.twly", 16, false},
      {s + "/head404/c.twly", 16, false},
      {s + "/ok/missing.twly", 16, false},
      {s + "/nolength/c.twly", 0, false},
      {s + "/auth/c.twly", 16, false},
      {"http://alice:s3cret@127.0.0.1:" + std::to_string(scripted_->Port()) + "/auth/c.twly", 0,
       true},
      // The login was given for 127.0.0.1; it must not follow a redirect to "localhost".
      {"http://alice:s3cret@127.0.0.1:" + std::to_string(scripted_->Port()) + "/elsewhere/c.twly",
       16, false},
      {s + "/toftp/c.twly", 16, false},
      {n + "/files/c.twly", 0, true},
      {n + "/moved/c.twly", 0, true},
      {n + "/auth/c.twly", 16, false},
      {"http://alice:s3cret@127.0.0.1:" + std::to_string(nginx_->Port()) + "/auth/c.twly", 0, true},
      {"127.0.0.1:" + std::to_string(nginx_->Port()) + "/files/c.twly", 0, true},
  };
  for (const auto& c : cases) {
    auto t = Open(c.address);
    ASSERT_NE(t, nullptr);
    const HttpHeadResult h = t->Head();
    EXPECT_EQ(h.error, c.error) << c.address;
    EXPECT_EQ(h.lengthKnown, c.lengthKnown) << c.address;
    if (c.lengthKnown) {
      EXPECT_EQ(h.length, kFileSize) << c.address;
    }
  }
}

TEST_F(TransportTest, RangesArriveExactlyOrFail) {
  const auto data = Pattern(kFileSize);
  struct Case {
    std::string address;
    uint64_t offset;
    size_t count;
    bool ok;
    size_t received;
  };
  const std::string s = scripted_->Base();
  const Case cases[] = {
      {s + "/ok/c.twly", 1000, 5000, true, 5000},
      {s + "/ok/c.twly", kFileSize - 100, 512, true, 100},  // the file ends first
      {s + "/hop2/c.twly", 512, 512, true, 512},
      {s + "/short/c.twly", 0, 4096, true, 2048},
      {s + "/truncated/c.twly", 0, 4096, false, 0},
      {s + "/ignore/c.twly", 512, 512, false, 0},
      {s + "/ignore/c.twly", 0, 4096, false, 0},
      {s + "/badrange/c.twly", 0, 1024, false, 0},
      {s + "/ok/c.twly", kFileSize + 512, 512, false, 0},
      {nginx_->Base() + "/files/c.twly", 77, 40000, true, 40000},
      {nginx_->Base() + "/moved/c.twly", 512, 1024, true, 1024},
  };
  for (const auto& c : cases) {
    auto t = Open(c.address);
    std::vector<uint8_t> target(c.count + 16, 0xCC);
    const HttpRangeResult r = t->GetRange(c.offset, c.count, target.data());
    EXPECT_EQ(r.ok, c.ok) << c.address << " @" << c.offset;
    if (!c.ok) continue;
    ASSERT_EQ(r.received, c.received) << c.address << " @" << c.offset;
    EXPECT_TRUE(std::equal(target.begin(), target.begin() + r.received, data.begin() + c.offset))
        << c.address;
    EXPECT_EQ(target[c.count], 0xCC) << "wrote past the range";
  }
}

TEST_F(TransportTest, ReadAheadCostsOneRequestPerRunAndNoneForAHit) {
  const auto data = Pattern(kFileSize);
  auto t = Open(scripted_->Base() + "/ok/c.twly");
  RemoteSectorReader reader(*t, 512);
  reader.SetGrid(0, kFileSize / 512);
  ASSERT_TRUE(scripted_->ResetStats());
  std::vector<uint8_t> sector(512);
  for (uint64_t s = 0; s < 64; ++s) {
    ASSERT_TRUE(reader.ReadUnits(s, 1, sector.data())) << s;
    ASSERT_TRUE(std::equal(sector.begin(), sector.end(), data.begin() + s * 512)) << s;
  }
  // The cache now holds 32..63: sector 5 is a miss that fetches 5..36.
  ASSERT_TRUE(reader.ReadUnits(5, 1, sector.data()));
  long gets = 0, heads = 0;
  ASSERT_TRUE(scripted_->Stats(gets, heads));
  EXPECT_EQ(gets, 3);  // 0..31, 32..63, then 5..36 again
  ASSERT_TRUE(reader.ReadUnits(6, 1, sector.data()));
  ASSERT_TRUE(reader.ReadUnits(36, 1, sector.data()));
  ASSERT_TRUE(scripted_->Stats(gets, heads));
  EXPECT_EQ(gets, 3);

  // A run of more than 32 goes out as one request straight into the buffer.
  std::vector<uint8_t> big(100 * 512);
  ASSERT_TRUE(reader.ReadUnits(150, 100, big.data()));
  EXPECT_TRUE(std::equal(big.begin(), big.end(), data.begin() + 150 * 512));
  // Near the end only the units that exist are asked for; past the end nothing is.
  ASSERT_TRUE(reader.ReadUnits(290, 1, sector.data()));
  EXPECT_FALSE(reader.ReadUnits(299, 2, big.data()));
  EXPECT_FALSE(reader.ReadUnits(300, 1, sector.data()));
  ASSERT_TRUE(scripted_->Stats(gets, heads));
  EXPECT_EQ(gets, 5);
}

TEST_F(TransportTest, ShortAnswersCacheOnlyWholeSectorsAndFailTheRest) {
  const auto data = Pattern(kFileSize);
  auto t = Open(scripted_->Base() + "/short/c.twly");
  RemoteSectorReader reader(*t, 512);
  reader.SetGrid(0, RemoteSectorReader::kUnknownUnits);
  std::vector<uint8_t> buf(20 * 512);
  ASSERT_TRUE(reader.ReadUnits(0, 1, buf.data()));  // 16 of the 32 sectors arrive
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 512, data.begin()));
  ASSERT_TRUE(reader.ReadUnits(15, 1, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 512, data.begin() + 15 * 512));
  EXPECT_FALSE(reader.ReadUnits(40, 20, buf.data()));  // half of a 20-sector run... of 32: 16 < 20
  EXPECT_FALSE(reader.ReadUnits(0, 40, buf.data()));   // straight reads must be whole
}

TEST_F(TransportTest, AServerIgnoringRangesFailsEveryRead) {
  auto t = Open(scripted_->Base() + "/ignore/c.twly");
  RemoteSectorReader reader(*t, 512);
  reader.SetGrid(0, kFileSize / 512);
  std::vector<uint8_t> buf(64 * 512);
  EXPECT_FALSE(reader.ReadUnits(0, 1, buf.data()));
  EXPECT_FALSE(reader.ReadUnits(3, 64, buf.data()));
}

TEST_F(TransportTest, PythonHttpServerIgnoresRangesAndIsRefused) {
  auto python = TestServer::Start(ServerKind::kPythonHttpServer, dir_->Path());
  ASSERT_NE(python, nullptr);
  auto t = Open(python->Base() + "/c.twly");
  EXPECT_EQ(t->Head().error, 0);
  std::vector<uint8_t> buf(32 * 512);
  EXPECT_FALSE(t->GetRange(512, 512, buf.data()).ok);
}

TEST_F(TransportTest, LighttpdServesRangesWithAuthAndRedirect) {
  auto lighttpd = TestServer::Start(ServerKind::kLighttpd, dir_->Path());
  ASSERT_NE(lighttpd, nullptr);
  const auto data = Pattern(kFileSize);
  const std::string port = std::to_string(lighttpd->Port());
  for (const std::string path : {"/files/c.twly", "/moved/c.twly"}) {
    auto t = Open(lighttpd->Base() + path);
    EXPECT_EQ(t->Head().error, 0) << path;
  }
  EXPECT_EQ(Open(lighttpd->Base() + "/auth/c.twly")->Head().error, 16);
  auto t = Open("http://alice:s3cret@127.0.0.1:" + port + "/auth/c.twly");
  const HttpHeadResult h = t->Head();
  EXPECT_EQ(h.error, 0);
  EXPECT_EQ(h.length, kFileSize);
  std::vector<uint8_t> buf(3000);
  const HttpRangeResult r = t->GetRange(4000, 3000, buf.data());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.received, 3000u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + 4000));
}

std::string ReadSeed(const std::string& name) {
  std::ifstream in(
      std::string(VESP_DEFAULT_SOURCE_DIR) + "/raw_engine/source/curl_transport_seeds/" + name,
      std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unique_ptr<CurlTransport> OpenScripted(const AnswerServer& server,
                                            const HttpLimits& limits = HttpLimits()) {
  HttpAddress a;
  SplitHttpAddress(server.Base() + "/drive.vsp", a);
  return CurlTransport::Create(a, limits);
}

std::string RangeAnswerOf(size_t bytes) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" + std::to_string(bytes - 1) +
         "/1048576\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n" +
         std::string(bytes, 'z');
}

// The fuzz target's find: after a good range, an answer whose first header line is folded
// made libcurl read a header of the previous transfer that it had freed (under ASan a
// use-after-free report). Each transfer on a handle of its own refuses the line instead.
TEST(ScriptedAnswerTest, AFoldedHeaderAfterAGoodRangeIsRefused) {
  const std::string script = ReadSeed("folded_after_range");
  ASSERT_FALSE(script.empty());
  AnswerServer server;
  ASSERT_NE(server.Port(), 0);
  std::vector<std::string> answers = AnswerServer::SplitAnswers(script);
  ASSERT_EQ(answers.size(), 3u);
  // A well-behaved range answer after them: the transport still works.
  answers.push_back("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/4\r\n\r\nabcd");
  server.SetAnswers(answers);
  auto t = OpenScripted(server);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Head().error, 0);
  std::vector<uint8_t> target(4096);
  const HttpRangeResult good = t->GetRange(0, target.size(), target.data());
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.received, 1u);
  EXPECT_FALSE(t->GetRange(512, target.size(), target.data()).ok);
  const HttpRangeResult after = t->GetRange(0, 4, target.data());
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(std::string(target.begin(), target.begin() + 4), "abcd");
  EXPECT_EQ(server.Served(), 4u);
}

// An answer slower than the low-speed limit fails once the limit's time has passed; one
// above it arrives, however long it takes. The limits are the product's, shortened.
TEST(ScriptedAnswerTest, AnAnswerBelowTheLowSpeedLimitFails) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    bool head;  // the HEAD answer trickles, else the range answer
    size_t bytes;
    milliseconds pause;
    bool arrives;
  };
  const Case cases[] = {
      {"HEAD at 5 bytes a second", true, 1, milliseconds(200), false},
      {"range at 5 bytes a second", false, 1, milliseconds(200), false},
      {"range at 4 KiB a second", false, 1024, milliseconds(250), true},
  };
  HttpLimits limits;
  limits.lowSpeedBytesPerSecond = 1024;
  limits.lowSpeedSeconds = 1;
  // Far longer than the low-speed limit takes, so that only that limit ends the request.
  limits.requestSeconds = 60;
  limits.openBound = std::chrono::minutes(5);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerServer server;
    ASSERT_NE(server.Port(), 0);
    server.SetAnswers({head, RangeAnswerOf(8192)});
    server.SetPace(c.head ? 0 : 1, c.bytes, c.pause);
    auto t = OpenScripted(server, limits);
    ASSERT_NE(t, nullptr);
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> target(8192);
    bool arrived = false;
    if (c.head) {
      arrived = t->Head().error == 0;
    } else {
      ASSERT_EQ(t->Head().error, 0);
      const HttpRangeResult r = t->GetRange(0, target.size(), target.data());
      arrived = r.ok && r.received == target.size();
    }
    EXPECT_EQ(arrived, c.arrives);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
    EXPECT_FALSE(t->OpenTimeSpent());
  }
}

// The open's bound covers all its requests together: once it has run out the request on
// the way fails and every later one fails at once, without a connection.
TEST(ScriptedAnswerTest, TheOpensBoundEndsEveryRequestAfterIt) {
  AnswerServer server;
  ASSERT_NE(server.Port(), 0);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n";
  // Each range answer takes about 4 s, above any low-speed limit.
  server.SetAnswers({head, RangeAnswerOf(16384), RangeAnswerOf(16384), RangeAnswerOf(16384)});
  server.SetPace(1, 1024, std::chrono::milliseconds(250));
  HttpLimits limits;
  limits.openBound = std::chrono::milliseconds(1500);
  auto t = OpenScripted(server, limits);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->Head().error, 0);
  std::vector<uint8_t> target(16384);
  EXPECT_FALSE(t->GetRange(0, target.size(), target.data()).ok);
  EXPECT_TRUE(t->OpenTimeSpent());
  EXPECT_FALSE(t->GetRange(0, target.size(), target.data()).ok);
  EXPECT_EQ(t->Head().error, 16);
  EXPECT_EQ(server.Served(), 2u);
  // After the open, reads have their own time-outs only.
  t->OpenDone();
  server.SetPace(SIZE_MAX, 0, std::chrono::milliseconds(0));
  server.SetAnswers({RangeAnswerOf(16384)});
  const HttpRangeResult r = t->GetRange(0, target.size(), target.data());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.received, target.size());
}

}  // namespace
}  // namespace VespRawDetail
