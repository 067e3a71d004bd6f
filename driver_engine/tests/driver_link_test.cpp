// The engine's side of the device protocol against a scripted fake driver: opening and the
// version rule, record layouts, retries and failed exchanges.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "driver_engine/io/driver_io.h"
#include "driver_engine/link/driver_link.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/protocol/record_path.h"
#include "driver_engine/testing/fake_driver.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using namespace protocol;
using testing::FakeDriver;
using testing::FakeReply;

// Answers the version request with 6500 and hands everything else to the test's script.
FakeDriver::Script WithVersion(std::function<FakeReply(uint32_t, std::vector<uint8_t>&)> rest) {
  // The closure keeps its own copy of `rest`, so the script stays usable after the caller's lambda
  // is gone. 6500 is above the 6416 that AcceptsOnlyVersionsAbove6416 refuses, so every link
  // opened against this script opens.
  return [rest](uint32_t code, std::vector<uint8_t>& record) {
    if (code == kIoctlVersion) {
      uint32_t version = 6500;
      std::memcpy(record.data(), &version, 4);
      return FakeReply{};
    }
    return rest(code, record);
  };
}

// Copies into a value-initialised record, so a short answer leaves the record's tail zero and a
// long one is cut to sizeof(Record). A size mismatch still fails the test through the EXPECT.
template <typename Record>
Record RecordOf(const std::vector<uint8_t>& bytes) {
  Record record{};
  EXPECT_EQ(bytes.size(), sizeof(Record));
  std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(Record)));
  return record;
}

class DriverLinkTest : public ::testing::Test {
 protected:
  testing::TempEnvironment environment_;
};

// 6416 is refused with status 16 and 6417 is accepted, so the limit is strict. 0x80000000 is also
// refused. Each case uses a fresh fake and link, and exactly one version request must reach the
// fake.
TEST_F(DriverLinkTest, AcceptsOnlyVersionsAbove6416) {
  struct Case {
    uint32_t version;
    int32_t status;
  } cases[] = {{6416, 16}, {6417, 0}, {0, 16}, {0x80000000u, 16}, {100000, 0}};
  for (const Case& c : cases) {
    FakeDriver fake(FakeDriver::VersionOnly(c.version));
    ASSERT_TRUE(fake.listening());
    DriverLink link;
    EXPECT_EQ(OpenDriverDevice(link), c.status == 0) << c.version;
    EXPECT_EQ(link.status(), c.status) << c.version;
    EXPECT_EQ(link.IsOpen(), c.status == 0) << "a refused driver is closed again";
    EXPECT_EQ(fake.RequestsWith(kIoctlVersion).size(), 1u);
  }
}

// The first block runs with no fake listening. The second runs with a fake that fails every
// request, the version request included. Both end in status 17, and the link is left closed.
TEST_F(DriverLinkTest, NoDriverOrARejectedVersionRequestIs17) {
  {
    DriverLink link;
    EXPECT_FALSE(OpenDriverDevice(link));
    EXPECT_EQ(link.status(), 17);
  }
  FakeDriver fake([](uint32_t, std::vector<uint8_t>&) { return FakeReply{false, 0, false}; });
  DriverLink link;
  EXPECT_FALSE(OpenDriverDevice(link));
  EXPECT_EQ(link.status(), 17);
  EXPECT_FALSE(link.IsOpen());
}

// A second OpenDriverDevice on an open link must neither reconnect nor ask for the version again.
TEST_F(DriverLinkTest, AnOpenLinkIsReusedWithoutAnotherVersionRequest) {
  FakeDriver fake(FakeDriver::VersionOnly(6500));
  DriverLink link;
  ASSERT_TRUE(OpenDriverDevice(link));
  ASSERT_TRUE(OpenDriverDevice(link));
  EXPECT_EQ(fake.RequestsWith(kIoctlVersion).size(), 1u);
  EXPECT_EQ(fake.ConnectionCount(), 1u);
}

// The root parent binds the socket, and the child listens under uid and gid 65534. The pipe makes
// the parent connect only after listen. The child exits with 3 only if bytes reached it, so the
// link must refuse before sending any request.
TEST_F(DriverLinkTest, RefusesADriverOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a driver as another user";
  std::string path = environment_.socketPath();
  std::filesystem::create_directories(environment_.runtime());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // The socket's credentials are those at listen time: another user's.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
    listen(listener, 1);
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(1);
    int connection = accept(listener, nullptr, nullptr);
    char buffer[64];
    ssize_t n = connection >= 0 ? recv(connection, buffer, sizeof buffer, 0) : -1;
    _exit(n > 0 ? 3 : 0);
  }
  char one = 0;
  ASSERT_EQ(read(ready[0], &one, 1), 1);
  close(ready[0]);
  close(ready[1]);
  DriverLink link;
  EXPECT_FALSE(OpenDriverDevice(link));
  EXPECT_EQ(link.status(), 17);
  // The child may still be blocked in accept or recv. A child killed by the signal is not
  // WIFEXITED, so only an exit status of 3 fails the check below.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "no request reached it";
  close(listener);
}

// Both a reply longer than the record and a hang-up must fail the send and close the link. The
// record keeps its -99 status, so no part of a bad answer is copied back.
TEST_F(DriverLinkTest, ABrokenOrOversizedAnswerClosesTheLink) {
  struct Case {
    FakeReply reply;
    const char* what;
  } cases[] = {{FakeReply{true, 13, false}, "more bytes than the record"},
               {FakeReply{true, -1, true}, "hang-up"}};
  for (const Case& c : cases) {
    FakeDriver fake(WithVersion([&](uint32_t, std::vector<uint8_t>&) { return c.reply; }));
    DriverLink link;
    ASSERT_TRUE(OpenDriverDevice(link));
    UnmountRecord record{-99, 3, 0};
    EXPECT_FALSE(link.Send(kIoctlUnmount, record)) << c.what;
    EXPECT_FALSE(link.IsOpen()) << c.what;
    EXPECT_EQ(record.status, -99) << "the record stays as it was: " << c.what;
  }
}

// A reply that succeeds counts as present. A failed reply counts as present only when it carries
// 32 bytes: 32 is present, 31 and 0 are not. In each case exactly one check is sent, and its path
// decodes back to the text given.
TEST_F(DriverLinkTest, AFailedPathCheckWith32BytesCountsAsPresent) {
  struct Case {
    FakeReply reply;
    bool present;
  } cases[] = {{FakeReply{true, -1, false}, true},
               {FakeReply{false, 32, false}, true},
               {FakeReply{false, 31, false}, false},
               {FakeReply{false, 0, false}, false}};
  for (const Case& c : cases) {
    FakeDriver fake(WithVersion([&](uint32_t, std::vector<uint8_t>&) { return c.reply; }));
    DriverLink link;
    ASSERT_TRUE(OpenDriverDevice(link));
    EXPECT_EQ(IsDevicePathPresent("\\Device\\Harddisk0\\Partition1", link), c.present);
    auto checks = fake.RequestsWith(kIoctlPathCheck);
    ASSERT_EQ(checks.size(), 1u);
    auto record = RecordOf<PathCheckRecord>(checks[0].input);
    EXPECT_EQ(DecodeRecordPath(record.path), "\\Device\\Harddisk0\\Partition1");
  }
  // A path that is not a device path, or null, is answered false without any request reaching the
  // driver.
  FakeDriver fake(FakeDriver::VersionOnly(6500));
  DriverLink link;
  ASSERT_TRUE(OpenDriverDevice(link));
  EXPECT_FALSE(IsDevicePathPresent("/tmp/not-a-device", link));
  EXPECT_FALSE(IsDevicePathPresent(nullptr, link));
  EXPECT_TRUE(fake.RequestsWith(kIoctlPathCheck).empty());
}

// The fake reports every byte done and fills reads with 0xA5. The test then checks how each field
// of the two sent records was laid down.
TEST_F(DriverLinkTest, FileRequestsCarryTheRecordAsLaidDown) {
  FakeDriver fake(WithVersion([](uint32_t code, std::vector<uint8_t>& bytes) {
    FileRequest request = RecordOf<FileRequest>(bytes);
    if (code != kIoctlFile) return FakeReply{false, 0, false};
    request.bytesDone = request.length;
    if (request.operation == kOperationRead) std::memset(request.data, 0xA5, request.length);
    std::memcpy(bytes.data(), &request, sizeof request);
    return FakeReply{};
  }));
  DriverLink link;
  ASSERT_TRUE(OpenDriverDevice(link));
  std::vector<uint8_t> buffer(5632, 0);
  ASSERT_TRUE(DriverReadFile("relative/c.twly", buffer.data(), 5632, 0x200, 0x1, link));
  EXPECT_EQ(buffer[0], 0xA5);
  EXPECT_EQ(buffer[5631], 0xA5);
  std::vector<uint8_t> source(512, 0x3C);
  ASSERT_TRUE(DriverWriteFile("\\\\server\\share\\c.twly", source.data(), 512, 7, 0, link));

  auto requests = fake.RequestsWith(kIoctlFile);
  ASSERT_EQ(requests.size(), 2u);
  FileRequest read = RecordOf<FileRequest>(requests[0].input);
  EXPECT_EQ(read.operation, 0u);
  EXPECT_EQ(read.one, 1u);
  EXPECT_EQ(read.bytesDone, 0u);
  // The 64-bit offset is split into halves: 0x200 goes in the low half and 0x1 in the high half.
  EXPECT_EQ(read.offsetLow, 0x200u);
  EXPECT_EQ(read.offsetHigh, 1u);
  EXPECT_EQ(read.length, 5632u);
  EXPECT_EQ(read.zero, 0u);
  char folder[4096];
  ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
  EXPECT_EQ(DecodeRecordPath(read.path), std::string(folder) + "/relative/c.twly")
      << "the driver gets an absolute path";
  FileRequest write = RecordOf<FileRequest>(requests[1].input);
  EXPECT_EQ(write.operation, 1u);
  EXPECT_EQ(write.length, 512u);
  EXPECT_EQ(write.data[0], 0x3C);
  // Bytes past the 512 written stay zero in the record's data area.
  EXPECT_EQ(write.data[512], 0);
  // A leading double backslash becomes "UNC\" before the path is encoded.
  EXPECT_EQ(DecodeRecordPath(write.path), "UNC\\server\\share\\c.twly");
}

// A zero length, a length of 5633, a null path, a null buffer and a 301-byte path are all refused
// before any request is sent. The last two calls do reach the fake, and both fail because
// bytesDone comes back one byte short.
TEST_F(DriverLinkTest, TransfersThatCannotBeSentAreRefusedBeforeTheDriver) {
  FakeDriver fake(WithVersion([](uint32_t, std::vector<uint8_t>& bytes) {
    FileRequest request = RecordOf<FileRequest>(bytes);
    request.bytesDone = request.length - 1;  // one byte short
    std::memcpy(bytes.data(), &request, sizeof request);
    return FakeReply{};
  }));
  DriverLink link;
  ASSERT_TRUE(OpenDriverDevice(link));
  std::vector<uint8_t> buffer(6000, 0);
  std::string tooLong = "/" + std::string(300, 'x');
  EXPECT_FALSE(DriverReadFile("/c", buffer.data(), 0, 0, 0, link));
  EXPECT_FALSE(DriverReadFile("/c", buffer.data(), 5633, 0, 0, link));
  EXPECT_FALSE(DriverReadFile(nullptr, buffer.data(), 512, 0, 0, link));
  EXPECT_FALSE(DriverReadFile("/c", nullptr, 512, 0, 0, link));
  EXPECT_FALSE(DriverReadFile(tooLong.c_str(), buffer.data(), 512, 0, 0, link));
  EXPECT_TRUE(fake.RequestsWith(kIoctlFile).empty());
  EXPECT_FALSE(DriverReadFile("/c", buffer.data(), 512, 0, 0, link)) << "bytes done short";
  EXPECT_FALSE(DriverWriteFile("/c", buffer.data(), 512, 0, 0, link));
  EXPECT_EQ(fake.RequestsWith(kIoctlFile).size(), 2u);
}

// Each sector's data is filled with its own sector number (offsetLow / 512). The third request,
// for sector 3, fails and is asked once more, giving 18 requests for sectors 1 to 17. Sector n
// lands at buffer offset (n - 1) * 512, so buffer[1024] holds 3 from the retry. The call still
// returns false.
TEST_F(DriverLinkTest, ReadSectorsAsksAFailedSectorAgainWithinEighteenRequests) {
  int calls = 0;
  FakeDriver fake(WithVersion([&](uint32_t code, std::vector<uint8_t>& bytes) {
    if (code != kIoctlSector) return FakeReply{false, 0, false};
    SectorRequest request = RecordOf<SectorRequest>(bytes);
    ++calls;
    if (calls == 3) return FakeReply{false, 0, false};
    request.bytesDone = 512;
    std::memset(request.data, request.offsetLow / 512, 512);
    std::memcpy(bytes.data(), &request, sizeof request);
    return FakeReply{};
  }));
  DriverLink link;
  ASSERT_TRUE(OpenDriverDevice(link));
  std::vector<uint8_t> buffer(9216, 0xEE);
  EXPECT_FALSE(DriverReadSectors("/c", buffer.data(), 512, 0, link));
  auto requests = fake.RequestsWith(kIoctlSector);
  ASSERT_EQ(requests.size(), 18u);
  std::vector<uint32_t> sectors;
  for (const auto& request : requests) {
    SectorRequest record = RecordOf<SectorRequest>(request.input);
    EXPECT_EQ(record.length, 512u);
    EXPECT_EQ(record.operation, 0u);
    sectors.push_back(record.offsetLow / 512);
  }
  std::vector<uint32_t> expected = {1, 2, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  EXPECT_EQ(sectors, expected);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[2 * 512], 3);
  EXPECT_EQ(buffer[16 * 512], 17);
}

// The write of zero sectors succeeds without sending a request. The 4-sector write sends sector 1
// at 0xFFFFFE00. It then sends sector 2 at 0xFFFFFE00 + 512 = 0x1_0000_0000, that is low 0 and
// high 1. That second request fails, and sectors 3 and 4 are never sent.
TEST_F(DriverLinkTest, WriteSectorsStopsAtTheFirstFailure) {
  int calls = 0;
  FakeDriver fake(WithVersion([&](uint32_t, std::vector<uint8_t>& bytes) {
    SectorRequest request = RecordOf<SectorRequest>(bytes);
    if (++calls == 2) return FakeReply{false, 0, false};
    request.bytesDone = 512;
    std::memcpy(bytes.data(), &request, sizeof request);
    return FakeReply{};
  }));
  DriverLink link;
  ASSERT_TRUE(OpenDriverDevice(link));
  std::vector<uint8_t> source(4 * 512, 1);
  EXPECT_TRUE(DriverWriteSectors("/c", source.data(), 0, 0, 0, link));
  EXPECT_FALSE(DriverWriteSectors("/c", source.data(), 4, 0xFFFFFE00u, 0, link));
  auto requests = fake.RequestsWith(kIoctlSector);
  ASSERT_EQ(requests.size(), 2u);
  SectorRequest second = RecordOf<SectorRequest>(requests[1].input);
  EXPECT_EQ(second.offsetLow, 0u) << "the offset carries into the high half";
  EXPECT_EQ(second.offsetHigh, 1u);
  EXPECT_EQ(second.operation, 1u);
}

}  // namespace
}  // namespace vesp::driver
