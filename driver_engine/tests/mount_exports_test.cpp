// The mount, unmount, list and password-cache exports against a scripted fake driver: the
// records they send, their argument checks, retries and the waits between them.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/protocol/record_path.h"
#include "driver_engine/testing/fake_driver.h"
#include "driver_engine/testing/test_environment.h"

namespace vesp::driver {
namespace {

using namespace protocol;
using testing::FakeDriver;
using testing::FakeReply;
using Clock = std::chrono::steady_clock;

// Answers the version request with 6500 and hands everything else to the test's script.
FakeDriver::Script WithVersion(std::function<FakeReply(uint32_t, std::vector<uint8_t>&)> rest) {
  // The script captures `rest` by value, so the test's lambda need not outlive the fake. Only the
  // version request is answered here, and its reply overwrites the record's first 4 bytes, so that
  // record must hold at least 4 bytes. Every other request goes to `rest` with the same code and
  // record.
  return [rest](uint32_t code, std::vector<uint8_t>& record) {
    if (code == kIoctlVersion) {
      uint32_t version = 6500;
      std::memcpy(record.data(), &version, 4);
      return FakeReply{};
    }
    return rest(code, record);
  };
}

// A driver that answers every mount and unmount with this status.
FakeDriver::Script Answering(int32_t status) {
  return WithVersion([status](uint32_t code, std::vector<uint8_t>& record) {
    // The status goes into the first 4 bytes of the reply record.
    // TheDriversOwnStatusIsReturnedAfterOneRequest shows that the export hands exactly this value
    // back. Any other code gets the default reply and an untouched record.
    if (code == kIoctlMount || code == kIoctlUnmount) std::memcpy(record.data(), &status, 4);
    return FakeReply{};
  });
}

// The record is value-initialised, so any bytes the request lacks stay zero. Copying only
// min(size, sizeof) neither over-reads a short request nor overflows on a long one, while the
// EXPECT still flags the size mismatch.
template <typename Record>
Record RecordOf(const std::vector<uint8_t>& bytes) {
  Record record{};
  EXPECT_EQ(bytes.size(), sizeof(Record));
  std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(Record)));
  return record;
}

// Fractional milliseconds from a to b, positive when b is later; the retry tests compare the gaps
// against 240, 95 and 1240.
double MillisecondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

class MountExportsTest : public ::testing::Test {
 protected:
  // A 4096-byte regular file is enough to get a mount past the path check. APathThatIsNoFile shows
  // that a missing path returns 6 before the driver is asked. The bytes are never read as a
  // container because the fake answers every mount.
  void SetUp() override {
    container_ = environment_.Path("c.twly");
    testing::WriteAt(container_, 0, std::string(4096, 'x'));
  }
  testing::TempEnvironment environment_;
  std::string container_;
  // The option and force arguments are taken by pointer, and these members give them stable
  // addresses for the whole test.
  const int32_t zero_ = 0;
  const int32_t one_ = 1;
};

TEST_F(MountExportsTest, EachFormFillsTheMountRecordAsLaidDown) {
  // One row per mount form, holding the offset words, network option and removable flag that form
  // is expected to write into its record.
  struct Case {
    const char* name;
    std::function<int32_t(const char*, const char*, const int32_t*, const char*)> call;
    uint32_t offsetLow, offsetHigh, network, removable;
  };
  const int32_t network = 1;
  const int32_t two = 2;
  // The plain and WithOffset forms expect removable 1 and the Fixed forms 0. NETMountFixed passes
  // 2 and expects networkOption 0, the same "only 1 counts" rule the option test shows for option.
  Case cases[] = {
      {"Mount", [](auto d, auto p, auto o, auto w) { return Mount(d, p, o, w); }, 0, 0, 0, 1},
      {"MountFixed", [](auto d, auto p, auto o, auto w) { return MountFixed(d, p, o, w); }, 0, 0, 0,
       0},
      {"MountWithOffset",
       [](auto d, auto p, auto o, auto w) { return MountWithOffset(7, 1, d, p, o, w); }, 7, 1, 0,
       1},
      {"MountWithOffsetFixed",
       [](auto d, auto p, auto o, auto w) { return MountWithOffsetFixed(9, 0, d, p, o, w); }, 9, 0,
       0, 0},
      {"NETMount", [&](auto d, auto p, auto o, auto w) { return NETMount(d, p, o, &network, w); },
       0, 0, 1, 1},
      {"NETMountFixed",
       [&](auto d, auto p, auto o, auto w) { return NETMountFixed(d, p, o, &two, w); }, 0, 0, 0, 0},
      {"NETMountWithOffset",
       [&](auto d, auto p, auto o, auto w) {
         return NETMountWithOffset(5, 6, d, p, o, &network, w);
       },
       5, 6, 1, 1},
      {"NETMountWithOffsetFixed",
       [&](auto d, auto p, auto o, auto w) {
         return NETMountWithOffsetFixed(0x200, 0, d, p, o, &network, w);
       },
       0x200, 0, 1, 0},
  };
  // A new FakeDriver each row, so RequestsWith sees only that row's mount request.
  for (const Case& c : cases) {
    FakeDriver fake(Answering(0));
    ASSERT_TRUE(fake.listening());
    // The password literal is split so the hex escape \xDF cannot swallow the following 'e'. The
    // result is five bytes (G, r, two escaped bytes, e), which is why passwordLength is expected
    // to be 5.
    ASSERT_EQ(c.call("e:", container_.c_str(), &one_,
                     "Gr\xF6\xDF"
                     "e"),
              0)
        << c.name;
    auto requests = fake.RequestsWith(kIoctlMount);
    ASSERT_EQ(requests.size(), 1u) << c.name;
    // This decodes the input record the engine sent, not the record as the fake's reply left it.
    MountRecord record = RecordOf<MountRecord>(requests[0].input);
    // Unary plus turns the field into a promoted temporary, so EXPECT_EQ copies it instead of
    // binding a reference. One-byte fields also print as numbers. As sent, the status field holds
    // -99 before any reply overwrites it.
    EXPECT_EQ(+record.status, -99) << c.name;
    // "e:" gives index 4 ('e' - 'a'): lower case is accepted and the trailing colon is ignored.
    EXPECT_EQ(+record.driveIndex, 4u) << "lower-case e is drive E: " << c.name;
    EXPECT_EQ(+record.one1, 1u);
    EXPECT_EQ(+record.one2, 1u);
    // The encoded path bytes must decode back to exactly the container path the caller passed.
    EXPECT_EQ(DecodeRecordPath(record.path), container_) << c.name;
    // The password is read as a NUL-terminated string, so the record must carry a zero byte after
    // the five password bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.password)),
              "Gr\xF6\xDF"
              "e");
    EXPECT_EQ(+record.passwordLength, 5u);
    EXPECT_EQ(+record.option, 1u);
    EXPECT_EQ(+record.offsetLow, c.offsetLow) << c.name;
    EXPECT_EQ(+record.offsetHigh, c.offsetHigh) << c.name;
    EXPECT_EQ(+record.networkOption, c.network) << c.name;
    EXPECT_EQ(+record.removable, c.removable) << c.name;
    EXPECT_EQ(+record.remote, 0u);
    EXPECT_EQ(+record.zero1, 0u);
    EXPECT_EQ(+record.zero2, 0u);
  }
}

TEST_F(MountExportsTest, OptionValuesOtherThanOneAreSentAsZero) {
  // 0, 2 and -1 all give option 0; together with the table above this shows that only exactly 1
  // sets the flag.
  for (int32_t option : {0, 2, -1}) {
    FakeDriver fake(Answering(0));
    ASSERT_EQ(Mount("F", container_.c_str(), &option, "pw"), 0);
    MountRecord record = RecordOf<MountRecord>(fake.RequestsWith(kIoctlMount).at(0).input);
    EXPECT_EQ(+record.option, 0u) << option;
  }
}

TEST_F(MountExportsTest, PasswordLengthAndMissingArgumentsAreRefusedBeforeTheDriverIsAsked) {
  FakeDriver fake(Answering(0));
  // 100 bytes is the longest password accepted; 101 is the first length refused.
  std::string hundred(100, 'p');
  std::string longer(101, 'p');
  EXPECT_EQ(Mount("E", container_.c_str(), &zero_, hundred.c_str()), 0);
  EXPECT_EQ(+RecordOf<MountRecord>(fake.RequestsWith(kIoctlMount).at(0).input).passwordLength,
            100u);
  // Both a 101-byte and an empty password return 53 without sending a mount request.
  EXPECT_EQ(Mount("E", container_.c_str(), &zero_, longer.c_str()), 53);
  EXPECT_EQ(Mount("E", container_.c_str(), &zero_, ""), 53);
  // A null pointer in any argument position returns 90, for mount, NETMount's network option,
  // unmount and the drive list alike.
  EXPECT_EQ(Mount(nullptr, container_.c_str(), &zero_, "pw"), 90);
  EXPECT_EQ(Mount("E", nullptr, &zero_, "pw"), 90);
  EXPECT_EQ(Mount("E", container_.c_str(), nullptr, "pw"), 90);
  EXPECT_EQ(Mount("E", container_.c_str(), &zero_, nullptr), 90);
  EXPECT_EQ(NETMount("E", container_.c_str(), &zero_, nullptr, "pw"), 90);
  EXPECT_EQ(UnMount(nullptr, &zero_), 90);
  EXPECT_EQ(UnMount("E", nullptr), 90);
  EXPECT_EQ(GetMountedDrives(nullptr), 90);
  // This count covers every call above: only the 100-byte mount reached the driver.
  EXPECT_EQ(fake.RequestsWith(kIoctlMount).size(), 1u) << "only the 100-byte password was sent";
  EXPECT_TRUE(fake.RequestsWith(kIoctlUnmount).empty());
}

TEST_F(MountExportsTest, APathThatIsNoFileNeedsTheDriverToKnowItsDevice) {
  FakeDriver fake(WithVersion([](uint32_t code, std::vector<uint8_t>& record) {
    // The path-check record starts with kPathBytes of encoded path. The reply's flag is true only
    // for Harddisk1\Partition1, so any other device path is answered as unknown.
    if (code == kIoctlPathCheck) {
      std::optional<std::string> path =
          DecodeRecordPath(*reinterpret_cast<const uint8_t(*)[kPathBytes]>(record.data()));
      return FakeReply{path && *path == "\\Device\\Harddisk1\\Partition1"};
    }
    int32_t ok = 0;
    if (code == kIoctlMount) std::memcpy(record.data(), &ok, 4);
    return FakeReply{};
  }));
  // A missing file and a device path the driver does not know both return 6, and neither sends a
  // mount request.
  EXPECT_EQ(Mount("G", environment_.Path("missing.twly").c_str(), &zero_, "pw"), 6);
  EXPECT_EQ(Mount("G", "\\Device\\Harddisk9\\Partition1", &zero_, "pw"), 6);
  EXPECT_TRUE(fake.RequestsWith(kIoctlMount).empty());
  EXPECT_EQ(Mount("G", "\\Device\\Harddisk1\\Partition1", &zero_, "pw"), 0);
  EXPECT_EQ(fake.RequestsWith(kIoctlMount).size(), 1u);
}

TEST_F(MountExportsTest, WithoutADriverTheLinkStatusIsReturned) {
  // No FakeDriver exists here, and each of the four exports returns 17.
  EXPECT_EQ(Mount("E", container_.c_str(), &zero_, "pw"), 17);
  EXPECT_EQ(UnMount("E", &zero_), 17);
  uint8_t buffer[kMountedDrivesBytes];
  EXPECT_EQ(GetMountedDrives(buffer), 17);
  EXPECT_EQ(KillDriverPasswordCache(), 17);
  // A driver that answers only the version request with 6416 makes mount, unmount and the list
  // return 16; the cache kill is not checked against it.
  FakeDriver old(FakeDriver::VersionOnly(6416));
  EXPECT_EQ(Mount("E", container_.c_str(), &zero_, "pw"), 16);
  EXPECT_EQ(UnMount("E", &zero_), 16);
  EXPECT_EQ(GetMountedDrives(buffer), 16);
}

TEST_F(MountExportsTest, TheDriversOwnStatusIsReturnedAfterOneRequest) {
  // Statuses 3, 32, 55 and -99 all come back unchanged after a single mount request, so none of
  // them starts a retry.
  for (int32_t status : {3, 32, 55, -99}) {
    FakeDriver fake(Answering(status));
    EXPECT_EQ(MountFixed("E", container_.c_str(), &zero_, "pw"), status);
    EXPECT_EQ(fake.RequestsWith(kIoctlMount).size(), 1u) << status;
  }
}

TEST_F(MountExportsTest, AFailingRequestIsTriedFiveTimes250MsApartThen35) {
  // Every request fails at the transport, but the version request still succeeds because
  // WithVersion answers it before `rest` is called.
  FakeDriver fake(WithVersion([](uint32_t, std::vector<uint8_t>&) { return FakeReply{false}; }));
  Clock::time_point start = Clock::now();
  EXPECT_EQ(Mount("E", container_.c_str(), &zero_, "pw"), 35);
  double elapsed = MillisecondsBetween(start, Clock::now());
  auto requests = fake.RequestsWith(kIoctlMount);
  ASSERT_EQ(requests.size(), 5u);
  for (size_t i = 1; i < requests.size(); ++i) {
    // Each gap must be at least 240 ms, which is a nominal 250 ms with 10 ms of slack for
    // scheduling.
    EXPECT_GE(MillisecondsBetween(requests[i - 1].receivedAt, requests[i].receivedAt), 240.0);
  }
  // Five waits of 250 ms make 1250 ms, less 10 ms slack gives 1240, so a wait follows the fifth
  // failure too. The 5000 ms bound catches extra tries or longer waits.
  EXPECT_GE(elapsed, 1240.0) << "the fifth failure is waited for too";
  EXPECT_LT(elapsed, 5000.0);
}

TEST_F(MountExportsTest, ABusyDriveIsAskedElevenTimes100MsApartThen7) {
  // Every unmount answer is 7, and the test shows the export retries on it.
  FakeDriver fake(Answering(7));
  const int32_t force = 0;
  // "k" is drive index 10 ('k' - 'a'), and force 0 is sent as 0 in every attempt.
  EXPECT_EQ(UnMount("k", &force), 7);
  auto requests = fake.RequestsWith(kIoctlUnmount);
  // Eleven requests are the first try plus ten retries; gaps of at least 95 ms allow 5 ms of slack
  // on 100 ms.
  ASSERT_EQ(requests.size(), 11u);
  for (size_t i = 0; i < requests.size(); ++i) {
    UnmountRecord record = RecordOf<UnmountRecord>(requests[i].input);
    EXPECT_EQ(+record.driveIndex, 10u);
    EXPECT_EQ(+record.force, 0);
    if (i > 0) {
      EXPECT_GE(MillisecondsBetween(requests[i - 1].receivedAt, requests[i].receivedAt), 95.0);
    }
  }
}

TEST_F(MountExportsTest, UnmountAnswers) {
  struct Case {
    FakeReply reply;
    int32_t driverStatus;
    int32_t expected;
    size_t requests;
  } cases[] = {{FakeReply{}, 0, 0, 1}, {FakeReply{}, 6, 6, 1}, {FakeReply{false}, 0, 1, 1}};
  for (const Case& c : cases) {
    // `c` is captured by reference; it stays valid because the fake is destroyed at the end of
    // each iteration.
    FakeDriver fake(WithVersion([&](uint32_t code, std::vector<uint8_t>& record) {
      if (code == kIoctlUnmount) std::memcpy(record.data(), &c.driverStatus, 4);
      return c.reply;
    }));
    EXPECT_EQ(UnMountEx("E", &one_), c.expected);
    auto requests = fake.RequestsWith(kIoctlUnmount);
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(+RecordOf<UnmountRecord>(requests[0].input).force, 1);
  }
}

TEST_F(MountExportsTest, BusyThenFreeEndsTheRetries) {
  int answered = 0;
  FakeDriver fake(WithVersion([&](uint32_t code, std::vector<uint8_t>& record) {
    if (code == kIoctlUnmount) {
      // The answers are 7, 7, then 0. Retrying stops at the first non-busy status, so 0 comes back
      // after exactly three requests.
      int32_t status = ++answered < 3 ? 7 : 0;
      std::memcpy(record.data(), &status, 4);
    }
    return FakeReply{};
  }));
  EXPECT_EQ(UnMount("E", &zero_), 0);
  EXPECT_EQ(fake.RequestsWith(kIoctlUnmount).size(), 3u);
}

TEST_F(MountExportsTest, MountedDrivesAndThePasswordCache) {
  FakeDriver fake(WithVersion([](uint32_t code, std::vector<uint8_t>& record) {
    if (code == kIoctlMountedDrives) {
      // The fake zeroes the whole record and then sets a marker at the first byte and at 13523.
      // The caller's buffer can only hold these markers if the reply was copied into it at least
      // that far.
      std::memset(record.data(), 0, record.size());
      record[0] = 0x10;
      record[13523] = 0x5A;
    }
    // Every request except the cache kill succeeds, and the cache kill succeeds only when it
    // arrives with no input bytes.
    return FakeReply{code != kIoctlKillPasswordCache || record.empty()};
  }));
  // The buffer is pre-filled with 0xEE so the markers read back below can only come from the
  // fake's reply.
  std::vector<uint8_t> buffer(kMountedDrivesBytes, 0xEE);
  EXPECT_EQ(GetMountedDrives(buffer.data()), 0);
  EXPECT_EQ(buffer[0], 0x10);
  EXPECT_EQ(buffer[13523], 0x5A);
  // The export sends the whole kMountedDrivesBytes buffer as its input record.
  EXPECT_EQ(fake.RequestsWith(kIoctlMountedDrives).at(0).input.size(), kMountedDrivesBytes);
  EXPECT_EQ(KillDriverPasswordCache(), 0);
  ASSERT_EQ(fake.RequestsWith(kIoctlKillPasswordCache).size(), 1u);
  EXPECT_TRUE(fake.RequestsWith(kIoctlKillPasswordCache)[0].input.empty());

  // When everything but the version request fails at the transport, both the list and the cache
  // kill return 17, the same status as with no driver at all.
  FakeDriver refusing(
      WithVersion([](uint32_t, std::vector<uint8_t>&) { return FakeReply{false}; }));
  EXPECT_EQ(GetMountedDrives(buffer.data()), 17);
  EXPECT_EQ(KillDriverPasswordCache(), 17);
}

}  // namespace
}  // namespace vesp::driver
