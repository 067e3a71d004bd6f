// The binding table of util.so: one field per bound export, typed by the export header,
// in the order of DriverEngineBindings.h.
#pragma once

#include <array>
#include <string_view>

#include "browser/binders/DriverEngineBindings.h"
#include "browser/binders/EngineBinder.h"
#include "driver_engine/include/TWLEngine.h"

namespace vesp::browser {

struct DriverEngineTable {
#define VESP_DRIVER_FIELD(name) name##Fn name = nullptr;
  VESP_DRIVER_ENGINE_BINDINGS(VESP_DRIVER_FIELD)
#undef VESP_DRIVER_FIELD

#define VESP_DRIVER_COUNT(name) +1
  static constexpr size_t kBindingCount = 0 VESP_DRIVER_ENGINE_BINDINGS(VESP_DRIVER_COUNT);
#undef VESP_DRIVER_COUNT
  static const std::array<BindingEntry<DriverEngineTable>, kBindingCount> kLookupOrder;
};

namespace driver_engine_exports {
#define VESP_DRIVER_EXPORT_NAME(result, name, params) std::string_view(#name),
inline constexpr std::string_view kNames[] = {TWL_ENGINE_EXPORTS(VESP_DRIVER_EXPORT_NAME)};
#undef VESP_DRIVER_EXPORT_NAME
// Only exports of the engine's header can be bound.
#define VESP_DRIVER_CHECK_LISTED(name) \
  static_assert(IsListedExport(kNames, #name), #name " is not in TWL_ENGINE_EXPORTS");
VESP_DRIVER_ENGINE_BINDINGS(VESP_DRIVER_CHECK_LISTED)
#undef VESP_DRIVER_CHECK_LISTED
}  // namespace driver_engine_exports

}  // namespace vesp::browser
