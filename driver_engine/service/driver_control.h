// CNtDriverControl: installs, starts, stops and removes the driver service and keeps its
// device open while it is installed. Here the "service" is the stand-in program: its
// record sits in the user's key-value store, starting it runs the program in the
// background and stopping it ends the process. Every operation runs under the object's
// recursive lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver_engine/link/driver_link.h"
#include "driver_engine/service/synchro.h"

namespace vesp::driver {

struct IoRequest {
  uint32_t controlCode;
  const void* input;
  uint32_t inputLength;
  void* output;
  uint32_t outputLength;
  uint32_t bytesReturned;
};

class CNtDriverControl {
 public:
  CNtDriverControl() = default;
  virtual ~CNtDriverControl();
  CNtDriverControl(const CNtDriverControl&) = delete;
  CNtDriverControl& operator=(const CNtDriverControl&) = delete;

  // Keeps a copy of each argument that is not null and not empty.
  virtual bool Initialise(const char* binaryPath, const char* serviceName, const char* displayName);
  virtual bool Uninitialise();
  // Opens "\\.\<name>": only the driver's own device name leads anywhere.
  virtual bool OpenDevice(const char* deviceName);
  virtual bool CloseDevice();
  virtual bool StartDriverService();
  virtual bool StopDriverService();
  virtual bool CreateDriverService();
  virtual bool DeleteDriverService();
  virtual bool Load(const char* deviceName);
  virtual bool Unload();
  virtual bool DeviceIo(IoRequest* request);

 private:
  DriverLink device_;
  std::unique_ptr<std::string> binaryPath_;
  std::unique_ptr<std::string> serviceName_;
  std::unique_ptr<std::string> displayName_;
  CCriticalSection lock_;
};

// The process's one driver-control object, made by TWLOpenDriver and ended by
// TWLCloseDriver (callers do not race these two).
int32_t OpenDriverControl(const char* driverPath);
int32_t CloseDriverControl(const int32_t* unload);

}  // namespace vesp::driver
