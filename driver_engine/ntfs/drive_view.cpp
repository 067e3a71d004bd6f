/*
 * Asks the driver to switch a drive between its raw view and its file-system view. Both requests
 * count only when the exchange succeeds and the record's status is 0. The raw view's path must
 * also decode and be absolute.
 */
#include "driver_engine/ntfs/drive_view.h"

#include "driver_engine/link/driver_link.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/protocol/record_path.h"

namespace vesp::ntfs {

namespace {

using driver::protocol::DriveViewRecord;

// The link closes on return. The record is reset so that fields from an earlier answer are not
// sent.
bool Ask(uint32_t driveIndex, uint32_t view, DriveViewRecord& record) {
  driver::DriverLink link;
  if (!driver::OpenDriverDevice(link)) return false;
  record = DriveViewRecord{};
  record.driveIndex = driveIndex;
  record.view = view;
  return link.Send(driver::protocol::kIoctlDriveView, record) && record.status == 0;
}

}  // namespace

std::optional<std::string> RequestRawView(uint32_t driveIndex) {
  DriveViewRecord record{};
  if (!Ask(driveIndex, driver::protocol::kViewRaw, record)) return std::nullopt;
  std::optional<std::string> path = driver::protocol::DecodeRecordPath(record.viewPath);
  if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
  return path;
}

bool RequestFileSystemView(uint32_t driveIndex) {
  DriveViewRecord record{};
  return Ask(driveIndex, driver::protocol::kViewFileSystem, record);
}

}  // namespace vesp::ntfs
