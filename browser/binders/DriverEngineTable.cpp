/*
 * Builds util.so's lookup table from the shared export list, in the list's order. Each entry holds
 * the export's name twice and a setter that casts the found address to its field's type.
 */
#include "browser/binders/DriverEngineTable.h"

namespace vesp::browser {

#define VESP_DRIVER_ENTRY(field)                                                                \
  BindingEntry<DriverEngineTable>{#field, #field, [](DriverEngineTable& table, void* address) { \
                                    table.field =                                               \
                                        reinterpret_cast<decltype(table.field)>(address);       \
                                  }},

// The array's size, kBindingCount, is counted from the same list, so the entries and the size
// cannot disagree.
const std::array<BindingEntry<DriverEngineTable>, DriverEngineTable::kBindingCount>
    DriverEngineTable::kLookupOrder = {{VESP_DRIVER_ENGINE_BINDINGS(VESP_DRIVER_ENTRY)}};

#undef VESP_DRIVER_ENTRY

}  // namespace vesp::browser
