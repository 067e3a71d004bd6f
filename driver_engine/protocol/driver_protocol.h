// The protocol between the engine and its driver: the control codes and request records
// the engine sends, and the frames that carry one request and its answer over the
// driver's Unix stream socket. Both sides include this header; nothing else defines them.
// The statuses the driver writes into the records are the engine's (TWLEngineStatus.h).
//
// Frames (all fields little-endian, fixed width):
//   request: u32 control code, u32 input length (at most kMaxFrameInput), input bytes;
//   answer:  u32 success flag (0 or 1), u32 bytes returned (at most the request's record
//            size, the same record going back), that many output bytes.
// One request is answered before the next is read; a connection is one use of the
// device, from opening it to closing it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "driver_engine/include/TWLEngineStatus.h"

namespace vesp::driver::protocol {

static_assert(std::endian::native == std::endian::little,
              "the records are little-endian and read in place");

// The device name and the socket's file name in the runtime folder.
inline constexpr char kDeviceName[] = "TarnwillowX";

// Control codes: CTL_CODE(7, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr uint32_t ControlCode(uint32_t function) { return 0x70000u + function * 4u; }
inline constexpr uint32_t kIoctlMount = ControlCode(0x800);              // 0x72000
inline constexpr uint32_t kIoctlMountedDrives = ControlCode(0x801);      // 0x72004
inline constexpr uint32_t kIoctlUnmount = ControlCode(0x802);            // 0x72008
inline constexpr uint32_t kIoctlFile = ControlCode(0x804);               // 0x72010
inline constexpr uint32_t kIoctlVersion = ControlCode(0x805);            // 0x72014
inline constexpr uint32_t kIoctlKillPasswordCache = ControlCode(0x806);  // 0x72018
inline constexpr uint32_t kIoctlVolumeInfo = ControlCode(0x825);         // 0x72094
inline constexpr uint32_t kIoctlSymlink = ControlCode(0x826);            // 0x72098
inline constexpr uint32_t kIoctlProcessorCount = ControlCode(0x827);     // 0x7209C
inline constexpr uint32_t kIoctlSector = ControlCode(0x830);             // 0x720C0
// What a mounted drive shows: its file system, or its decrypted sectors as one file (for
// formatting). The stand-in's own; no other driver knows it.
inline constexpr uint32_t kIoctlDriveView = ControlCode(0x840);  // 0x72100
// Which file a path names for this connection: the driver opens it at the first request of
// a connection that names it and serves every later request naming it from that same file.
// The stand-in's own.
inline constexpr uint32_t kIoctlFileIdentity = ControlCode(0x841);  // 0x72104
inline constexpr uint32_t kIoctlPathCheck = ControlCode(0xFFA);     // 0x73FE8
static_assert(kIoctlVersion == 0x72014 && kIoctlSector == 0x720C0 && kIoctlPathCheck == 0x73FE8);

// Path fields: UTF-16, zero-terminated, 260 characters with the terminator.
inline constexpr size_t kPathChars = 260;
inline constexpr size_t kPathBytes = kPathChars * 2;

inline constexpr uint32_t kOperationRead = 0;
inline constexpr uint32_t kOperationWrite = 1;
inline constexpr uint32_t kMaxFileRequestData = 5632;
inline constexpr uint32_t kSectorBytes = 512;

// The oldest version the engine refuses; anything above it is accepted.
inline constexpr int32_t kNewestRefusedVersion = 6416;
// The version the stand-in answers.
inline constexpr uint32_t kStandInVersion = 6500;

inline constexpr uint32_t kMediaKindRemovable = 11;
inline constexpr uint8_t kSpecialPartitionType = 0xF7;
// A path check that failed but reported exactly this many bytes still counts as present.
inline constexpr uint32_t kPathCheckPresentBytes = 32;

#pragma pack(push, 1)

struct FileRequest {
  uint32_t operation;  // kOperationRead or kOperationWrite
  uint32_t one;        // always 1
  uint32_t bytesDone;  // written by the driver
  uint32_t offsetLow;
  uint32_t offsetHigh;
  uint8_t path[kPathBytes];
  uint8_t data[kMaxFileRequestData];
  uint32_t length;  // 1 to 5632
  uint32_t zero;
};
static_assert(sizeof(FileRequest) == 6180);
static_assert(offsetof(FileRequest, path) == 20 && offsetof(FileRequest, data) == 540);
static_assert(offsetof(FileRequest, length) == 6172);

struct SectorRequest {
  uint32_t operation;
  uint32_t one;
  uint32_t bytesDone;
  uint32_t offsetLow;
  uint32_t offsetHigh;
  uint8_t path[kPathBytes];
  uint8_t data[kSectorBytes];
  uint32_t length;  // always 512
  uint32_t zero;
};
static_assert(sizeof(SectorRequest) == 1060);
static_assert(offsetof(SectorRequest, data) == 540 && offsetof(SectorRequest, length) == 1052);

struct MountRecord {
  int32_t status;       // the driver's answer: 0 mounted, else the failure status
  uint32_t driveIndex;  // 0 for A to 25 for Z
  uint32_t one1;
  uint8_t path[kPathBytes];
  uint8_t password[101];
  uint32_t passwordLength;
  uint32_t option;
  uint32_t offsetLow;
  uint32_t offsetHigh;
  uint32_t networkOption;
  uint32_t removable;
  uint32_t one2;
  uint32_t remote;
  uint32_t zero1;
  uint32_t zero2;
};
static_assert(sizeof(MountRecord) == 673);
static_assert(offsetof(MountRecord, path) == 12 && offsetof(MountRecord, password) == 532);
static_assert(offsetof(MountRecord, passwordLength) == 633 &&
              offsetof(MountRecord, remote) == 661 && offsetof(MountRecord, zero2) == 669);

struct UnmountRecord {
  int32_t status;  // 0 unmounted, 7 busy, else a failure
  uint32_t driveIndex;
  int32_t force;
};
static_assert(sizeof(UnmountRecord) == 12);

inline constexpr uint32_t kMountedDrivesBytes = 13524;

// kViewRaw: the drive's file system (if one is served) is taken away and its decrypted
// sectors are served as one file, whose path comes back. kViewFileSystem: whatever file
// system the sectors now hold is served at the drive's folder again (the raw file stays
// while that file system is served from it).
inline constexpr uint32_t kViewRaw = 1;
inline constexpr uint32_t kViewFileSystem = 2;

struct DriveViewRecord {
  int32_t status;  // 0 done; 6 not mounted here; 7 files open on the drive; else a failure
  uint32_t driveIndex;
  uint32_t view;
  uint8_t viewPath[kPathBytes];  // kViewRaw: the file's path, answered by the driver
};
static_assert(sizeof(DriveViewRecord) == 532 && offsetof(DriveViewRecord, viewPath) == 12);

// The answer to kIoctlFileIdentity: the file later requests of the connection naming the
// path reach.
struct FileIdentityRecord {
  uint8_t path[kPathBytes];  // as in a FileRequest
  uint64_t device;           // answered by the driver
  uint64_t inode;
};
static_assert(sizeof(FileIdentityRecord) == 536 && offsetof(FileIdentityRecord, device) == 520 &&
              offsetof(FileIdentityRecord, inode) == 528);

struct PathCheckRecord {
  uint8_t path[kPathBytes];
  uint8_t unused[4];
};
static_assert(sizeof(PathCheckRecord) == 524);

struct SymlinkRecord {
  uint8_t linkName[kPathBytes];
  uint8_t target[kPathBytes];
};
static_assert(sizeof(SymlinkRecord) == 1040 && offsetof(SymlinkRecord, target) == 520);

struct VolumeInfoRecord {
  uint32_t zero;
  uint8_t devicePath[kPathBytes];
  uint64_t size;
  uint8_t partitionType;
  uint8_t unused1[2];
  uint8_t wholeDisk;
  uint8_t unused2;
  uint32_t mediaKind;
  uint8_t special;
};
static_assert(sizeof(VolumeInfoRecord) == 542);
static_assert(offsetof(VolumeInfoRecord, size) == 524 &&
              offsetof(VolumeInfoRecord, partitionType) == 532 &&
              offsetof(VolumeInfoRecord, wholeDisk) == 535 &&
              offsetof(VolumeInfoRecord, mediaKind) == 537 &&
              offsetof(VolumeInfoRecord, special) == 541);

// Frame heads.
struct RequestHead {
  uint32_t controlCode;
  uint32_t inputLength;
};
static_assert(sizeof(RequestHead) == 8);

struct AnswerHead {
  uint32_t success;
  uint32_t bytesReturned;
};
static_assert(sizeof(AnswerHead) == 8);

#pragma pack(pop)

// The largest record; no frame carries more.
inline constexpr uint32_t kMaxFrameInput = 16384;
static_assert(kMountedDrivesBytes <= kMaxFrameInput && sizeof(FileRequest) <= kMaxFrameInput);

// Time-outs. The engine waits this long for the driver to take a request and to answer
// it; the driver waits this long for the rest of a frame once its head has begun, and
// closes a connection that sends nothing for the idle time.
inline constexpr int kEngineAnswerTimeoutMs = 60000;
inline constexpr int kDriverFrameTimeoutMs = 10000;
inline constexpr int kDriverIdleTimeoutMs = 300000;

// The record size a control code carries in both directions; 0 for none, -1 for an
// unknown code.
constexpr int64_t RecordSizeOf(uint32_t code) {
  switch (code) {
    case kIoctlMount:
      return sizeof(MountRecord);
    case kIoctlMountedDrives:
      return kMountedDrivesBytes;
    case kIoctlUnmount:
      return sizeof(UnmountRecord);
    case kIoctlFile:
      return sizeof(FileRequest);
    case kIoctlVersion:
      return 4;
    case kIoctlKillPasswordCache:
      return 0;
    case kIoctlVolumeInfo:
      return sizeof(VolumeInfoRecord);
    case kIoctlSymlink:
      return sizeof(SymlinkRecord);
    case kIoctlProcessorCount:
      return 4;
    case kIoctlSector:
      return sizeof(SectorRequest);
    case kIoctlDriveView:
      return sizeof(DriveViewRecord);
    case kIoctlFileIdentity:
      return sizeof(FileIdentityRecord);
    case kIoctlPathCheck:
      return sizeof(PathCheckRecord);
    default:
      return -1;
  }
}

}  // namespace vesp::driver::protocol
