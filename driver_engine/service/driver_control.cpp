#include "driver_engine/service/driver_control.h"

#include <cstring>

#include "driver_engine/link/supported_marker.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/service/standin_process.h"
#include "driver_engine/system/system_queries.h"

namespace vesp::driver {
namespace {

constexpr size_t kPathBuffer = 260;
constexpr char kServiceName[] = "TarnwillowX";
constexpr char kDisplayName[] = "Tarnwillow Vesp 9";

std::unique_ptr<CNtDriverControl> driverControl;

std::unique_ptr<std::string> CopyOf(const char* text) {
  // Null and empty both give no copy, so later checks such as !serviceName_ treat an empty
  // argument as missing.
  if (text == nullptr || text[0] == '\0') return nullptr;
  return std::make_unique<std::string>(text);
}

}  // namespace

CNtDriverControl::~CNtDriverControl() { Uninitialise(); }

bool CNtDriverControl::Initialise(const char* binaryPath, const char* serviceName,
                                  const char* displayName) {
  CLocker locker(&lock_);
  // Any open device is closed and earlier strings are dropped first; the recursive lock lets
  // Uninitialise take lock_ again.
  Uninitialise();
  try {
    binaryPath_ = CopyOf(binaryPath);
    serviceName_ = CopyOf(serviceName);
    displayName_ = CopyOf(displayName);
  } catch (...) {
    binaryPath_.reset();
    serviceName_.reset();
    displayName_.reset();
    return false;
  }
  return true;
}

bool CNtDriverControl::Uninitialise() {
  CLocker locker(&lock_);
  CloseDevice();
  binaryPath_.reset();
  serviceName_.reset();
  displayName_.reset();
  return true;
}

bool CNtDriverControl::OpenDevice(const char* deviceName) {
  CLocker locker(&lock_);
  // Any other name fails without trying to connect.
  if (deviceName == nullptr || std::strcmp(deviceName, protocol::kDeviceName) != 0) return false;
  return device_.Connect();
}

bool CNtDriverControl::CloseDevice() {
  CLocker locker(&lock_);
  device_.Close();
  return true;
}

bool CNtDriverControl::StartDriverService() {
  CLocker locker(&lock_);
  if (!serviceName_) return false;
  std::optional<std::string> binary = ServiceBinary(*serviceName_);
  if (!binary) return false;
  if (StandInRunning()) return true;
  return StartStandIn(*binary);
}

bool CNtDriverControl::StopDriverService() {
  CLocker locker(&lock_);
  // Stopping also needs the service record, although the binary path it holds is not used here.
  if (!serviceName_ || !ServiceBinary(*serviceName_)) return false;
  return StopStandIn();
}

bool CNtDriverControl::CreateDriverService() {
  CLocker locker(&lock_);
  if (!serviceName_ || !binaryPath_) return false;
  // Only a program that can be a driver is recorded, so that a later start cannot be
  // pointed at anything else.
  if (!IsAcceptableDriverBinary(*binaryPath_)) return false;
  return CreateServiceRecord(*serviceName_, *binaryPath_, displayName_ ? *displayName_ : "");
}

bool CNtDriverControl::DeleteDriverService() {
  CLocker locker(&lock_);
  if (!serviceName_) return false;
  return DeleteServiceRecord(*serviceName_);
}

bool CNtDriverControl::Load(const char* deviceName) {
  CreateDriverService();
  StartDriverService();
  return OpenDevice(deviceName);
}

bool CNtDriverControl::Unload() {
  // Each step runs whatever the one before returned, and Unload always reports true.
  CloseDevice();
  StopDriverService();
  DeleteDriverService();
  return true;
}

bool CNtDriverControl::DeviceIo(IoRequest* request) {
  CLocker locker(&lock_);
  if (request == nullptr || !device_.IsOpen()) return false;
  return device_.DeviceIo(request->controlCode, request->input, request->inputLength,
                          request->output, request->outputLength, &request->bytesReturned);
}

int32_t OpenDriverControl(const char* driverPath) {
  if (SupportedMarker() != kMarkerSupported) return 102;
  if (IsUserAdmin() != 0) return 80;
  // The driver file path goes through a 260-character buffer: a longer one is refused,
  // not cut short.
  std::string path;
  if (driverPath != nullptr) {
    size_t length = strnlen(driverPath, kPathBuffer);
    // strnlen stops at 260, so a length of 260 means no terminator fits within the buffer and the
    // path is refused with 90.
    if (length >= kPathBuffer) return 90;
    path.assign(driverPath, length);
  }
  // No path given: the stand-in beside the engine.
  if (path.empty()) path = DefaultStandInPath();
  std::unique_ptr<CNtDriverControl> control(new (std::nothrow) CNtDriverControl());
  if (!control) return 2;
  // A new object replaces an earlier one, which closes its device.
  driverControl = std::move(control);
  if (!driverControl->Initialise(path.c_str(), kServiceName, kDisplayName)) return 81;
  if (!driverControl->Load(kServiceName)) {
    // A failed Load drops the object, so a later CloseDriverControl finds none and returns 0.
    driverControl.reset();
    return 82;
  }
  return 0;
}

int32_t CloseDriverControl(const int32_t* unload) {
  if (SupportedMarker() != kMarkerSupported) return 102;
  if (IsUserAdmin() != 0) return 80;
  if (unload == nullptr) return 90;
  if (!driverControl) return 0;
  if (*unload > 0) driverControl->Unload();
  driverControl->Uninitialise();
  driverControl.reset();
  return 0;
}

}  // namespace vesp::driver
