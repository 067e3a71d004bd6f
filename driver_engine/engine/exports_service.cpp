// Driver service control exports.
#include "driver_engine/engine/export_guard.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/service/driver_control.h"

using vesp::driver::RunGuarded;

extern "C" {

int32_t TWLOpenDriver(const char* driverPath) {
  // A failed allocation and any other exception both answer TWL_STATUS_NO_MEMORY; driverPath goes
  // to OpenDriverControl as given.
  return RunGuarded<int32_t>(TWL_STATUS_NO_MEMORY, TWL_STATUS_NO_MEMORY,
                             [&] { return vesp::driver::OpenDriverControl(driverPath); });
}

int32_t TWLCloseDriver(const int32_t* unload) {
  // The unload pointer goes unchanged to CloseDriverControl, with the same mapping of exceptions.
  return RunGuarded<int32_t>(TWL_STATUS_NO_MEMORY, TWL_STATUS_NO_MEMORY,
                             [&] { return vesp::driver::CloseDriverControl(unload); });
}

}  // extern "C"
