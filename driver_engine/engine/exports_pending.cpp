// The family whose operations are not built yet (NTFS formatting and the Create...Ex
// chains): every export answers 5000 until it lands.
#include "driver_engine/include/TWLEngine.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

#define VESP_DEFINE_PENDING(result, name, params) \
  result name params { return TWL_STATUS_NOT_AVAILABLE; }

extern "C" {
TWL_EXPORTS_NTFS(VESP_DEFINE_PENDING)
}
