// Every export's definition has exactly the type its pointer type in the header names, so
// a binder that calls through <name>Fn calls what the library defines.
#include <type_traits>

#include "driver_engine/include/TWLEngine.h"

#define VESP_CHECK_SIGNATURE(result, name, params) \
  static_assert(std::is_same_v<decltype(&name), name##Fn>, #name);
TWL_ENGINE_EXPORTS(VESP_CHECK_SIGNATURE)
#undef VESP_CHECK_SIGNATURE
