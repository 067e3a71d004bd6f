// Stand-ins for the creation exports while the creation code is not compiled in.
#include "driver_engine/include/TWLEngine.h"

#ifndef VESP_HAVE_CREATION
#pragma GCC diagnostic ignored "-Wunused-parameter"

#define VESP_DEFINE_CREATION_STUB(result, name, params) \
  result name params { return TWL_STATUS_NOT_AVAILABLE; }

extern "C" {
TWL_EXPORTS_CREATION(VESP_DEFINE_CREATION_STUB)
}
#endif
