/* The export header and its status header must stay plain C: this file only has to
 * compile. The status header comes first, so it is seen to stand on its own. */
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/include/TWLEngineStatus.h"

#define COUNT_ONE(result, name, params) +1
_Static_assert(0 TWL_ENGINE_EXPORTS(COUNT_ONE) == TWL_ENGINE_EXPORT_COUNT,
               "the export list and its count agree");
/* Callers pass these numbers; they are the container format's. */
_Static_assert(TWL_CIPHER_AES256 == 11 && TWL_CIPHER_AES256_XTS == 12 && TWL_CIPHER_BLOWFISH == 99,
               "the cipher codes of the creation exports");

int TwlEngineHeaderCheckC(void) {
  enum TWLEngineStatus status = TWL_STATUS_NOT_AVAILABLE;
  return (int)status;
}
