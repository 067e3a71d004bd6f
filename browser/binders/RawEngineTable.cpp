/*
 * Defines the lookup table from the binding list: each entry's symbol name is the stringized field
 * name, and its error text is the list's second column.
 */
#include "browser/binders/RawEngineTable.h"

namespace vesp::browser {

// The lambda casts the looked-up address to the field's own pointer type; a null address clears
// the field.
#define VESP_RAW_ENTRY(field, text)                                                              \
  BindingEntry<RawEngineTable>{#field, text, [](RawEngineTable& table, void* address) {          \
                                 table.field = reinterpret_cast<decltype(table.field)>(address); \
                               }},

const std::array<BindingEntry<RawEngineTable>, RawEngineTable::kBindingCount>
    RawEngineTable::kLookupOrder = {{VESP_RAW_ENGINE_BINDINGS(VESP_RAW_ENTRY)}};

#undef VESP_RAW_ENTRY

}  // namespace vesp::browser
