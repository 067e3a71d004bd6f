/*
 * Defines each service, detection and system export as a stub that ignores its arguments and
 * answers TWL_STATUS_NOT_AVAILABLE.
 */
#include "driver_engine/include/TWLEngine.h"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define VESP_DEFINE_EARLY_STUB(result, name, params) \
  result name params { return TWL_STATUS_NOT_AVAILABLE; }
extern "C" {
TWL_EXPORTS_SERVICE(VESP_DEFINE_EARLY_STUB)
TWL_EXPORTS_DETECTION(VESP_DEFINE_EARLY_STUB)
TWL_EXPORTS_SYSTEM(VESP_DEFINE_EARLY_STUB)
}
