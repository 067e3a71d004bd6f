// The driver "service" on this system: its record in the user's key-value store (which
// binary, under which names) and the stand-in process itself, found through the socket.
#pragma once

#include <optional>
#include <string>

namespace vesp::driver {

// The stand-in program beside the engine library (or beside the program that links the
// engine in).
std::string DefaultStandInPath();

// A binary the engine may start as the driver (system/trusted_program.h says which).
bool IsAcceptableDriverBinary(const std::string& path);

// The service record. Create fails when the service exists already.
bool CreateServiceRecord(const std::string& serviceName, const std::string& binaryPath,
                         const std::string& displayName);
std::optional<std::string> ServiceBinary(const std::string& serviceName);
bool DeleteServiceRecord(const std::string& serviceName);

// True when a trusted driver answers on the device socket.
bool StandInRunning();
// Starts the binary in the background (it returns once its socket listens) and waits at
// most a few seconds for it.
bool StartStandIn(const std::string& binaryPath);
// Asks the running driver to end (SIGTERM) and waits at most a few seconds for its socket
// to go. False when none runs or it could not be asked.
bool StopStandIn();

}  // namespace vesp::driver
