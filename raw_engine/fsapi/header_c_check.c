/* The export header and its status header must stay plain C: this file only has to
 * compile. The status header comes first, so it is seen to stand on its own. */
#include "raw_engine/include/TWLRawEngine.h"
#include "raw_engine/include/TWLRawStatus.h"

#define COUNT_ONE(name) +1
_Static_assert(0 TWL_RAW_ENGINE_EXPORTS(COUNT_ONE) == TWL_RAW_ENGINE_EXPORT_COUNT,
               "the export list and its count agree");

int TwlRawHeaderCheckC(void) {
  TWLFindData data;
  data.status = TWL_FIND_NO_MORE;
  return data.status + (int)sizeof(TWLDateTime);
}
