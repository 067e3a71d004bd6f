// The one binder of the program's engines: a library loaded by its full path, and every
// entry of a binding table looked up by name in the table's order. A library that does
// not load leaves the binder unloaded with no bind error; the first name it lacks unloads
// it again and becomes the bind error, so an incomplete engine is found at start, not
// later.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "browser/binders/DynamicLibrary.h"

namespace vesp::browser {

// An empty library path names this file in the program's own folder.
inline constexpr char kDefaultEngineFile[] = "TWLEngine.so";

template <class Table>
struct BindingEntry {
  const char* name;       // the exported symbol
  const char* errorText;  // the bind error when it is missing
  void (*assign)(Table&, void*);
};

// Whether name is one of the names of an engine's export list.
template <size_t N>
constexpr bool IsListedExport(const std::string_view (&exports)[N], std::string_view name) {
  for (std::string_view listed : exports) {
    if (listed == name) return true;
  }
  return false;
}

// Table: one function-pointer field per bound export, and a static kLookupOrder holding
// a BindingEntry<Table> for each of them in lookup order.
template <class Table>
class EngineBinder : public Table {
 public:
  using Entry = BindingEntry<Table>;

  // Loading runs the library's own start-up (the driver-based engine starts its entropy
  // pool) on the calling thread.
  explicit EngineBinder(const std::string& libraryPath) {
    const std::string path =
        libraryPath.empty() ? ProgramFolder() + kDefaultEngineFile : libraryPath;
    if (!library_.Load(path)) return;
    loaded_ = true;
    for (const Entry& entry : Table::kLookupOrder) {
      void* address = library_.Symbol(entry.name);
      if (!address) {
        Unload();
        bindError_ = entry.errorText;
        return;
      }
      entry.assign(*this, address);
    }
  }
  EngineBinder(const EngineBinder&) = delete;
  EngineBinder& operator=(const EngineBinder&) = delete;

  bool IsLoaded() const { return loaded_ && library_.IsLoaded(); }
  // Frees the library and clears every bound field.
  void Unload() {
    library_.Unload();
    loaded_ = false;
    for (const Entry& entry : Table::kLookupOrder) entry.assign(*this, nullptr);
  }
  const std::string& BindError() const { return bindError_; }
  const std::string& LoadError() const { return library_.LoadError(); }

  static std::span<const Entry> LookupOrder() { return Table::kLookupOrder; }

 private:
  DynamicLibrary library_;
  bool loaded_ = false;
  std::string bindError_;
};

}  // namespace vesp::browser
