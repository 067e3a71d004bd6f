// The binding table of TWLRawEngine.so: one field per bound export, typed by the export
// header, in the order of RawEngineBindings.h.
#pragma once

#include <array>
#include <string_view>

#include "browser/binders/EngineBinder.h"
#include "browser/binders/RawEngineBindings.h"
#include "raw_engine/include/TWLRawEngine.h"

namespace vesp::browser {

struct RawEngineTable {
#define VESP_RAW_FIELD(name, text) PFN_##name name = nullptr;
  VESP_RAW_ENGINE_BINDINGS(VESP_RAW_FIELD)
#undef VESP_RAW_FIELD

#define VESP_RAW_COUNT(name, text) +1
  static constexpr size_t kBindingCount = 0 VESP_RAW_ENGINE_BINDINGS(VESP_RAW_COUNT);
#undef VESP_RAW_COUNT
  static const std::array<BindingEntry<RawEngineTable>, kBindingCount> kLookupOrder;
};

namespace raw_engine_exports {
#define VESP_RAW_EXPORT_NAME(name) std::string_view(#name),
inline constexpr std::string_view kNames[] = {TWL_RAW_ENGINE_EXPORTS(VESP_RAW_EXPORT_NAME)};
#undef VESP_RAW_EXPORT_NAME
// Only exports of the engine's header can be bound.
#define VESP_RAW_CHECK_LISTED(name, text) \
  static_assert(IsListedExport(kNames, #name), #name " is not in TWL_RAW_ENGINE_EXPORTS");
VESP_RAW_ENGINE_BINDINGS(VESP_RAW_CHECK_LISTED)
#undef VESP_RAW_CHECK_LISTED
}  // namespace raw_engine_exports

}  // namespace vesp::browser
