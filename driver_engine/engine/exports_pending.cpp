// Families whose operations are not built yet (mounting, passwords, named properties,
// NTFS formatting, expandable copies, gluing and header backup, partition images, the
// speed test and size limits): every export answers 5000 until its family lands.
#include "driver_engine/include/TWLEngine.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

#define VESP_DEFINE_PENDING(result, name, params) \
  result name params { return TWL_STATUS_NOT_AVAILABLE; }

extern "C" {
TWL_EXPORTS_PASSWORDS(VESP_DEFINE_PENDING)
TWL_EXPORTS_PROPERTIES(VESP_DEFINE_PENDING)
TWL_EXPORTS_NTFS(VESP_DEFINE_PENDING)
TWL_EXPORTS_EXPANDABLE(VESP_DEFINE_PENDING)
TWL_EXPORTS_GLUE_BACKUP(VESP_DEFINE_PENDING)
TWL_EXPORTS_IMAGES(VESP_DEFINE_PENDING)
TWL_EXPORTS_SPEED_LIMITS(VESP_DEFINE_PENDING)
}
