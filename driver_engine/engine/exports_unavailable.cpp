// The nine exports this engine does not offer: each reads no argument and answers 5000.
#include "driver_engine/include/TWLEngine.h"

#define VESP_DEFINE_UNAVAILABLE(result, name, params) \
  result name params { return TWL_STATUS_NOT_AVAILABLE; }

extern "C" {
TWL_EXPORTS_UNAVAILABLE(VESP_DEFINE_UNAVAILABLE)
}
