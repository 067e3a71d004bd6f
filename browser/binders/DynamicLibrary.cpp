/*
 * Loads one shared library by absolute path and looks up its symbols, keeping the dlerror text of
 * a failed load; also finds the running program's file and folder through /proc/self/exe.
 */
#include "browser/binders/DynamicLibrary.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace vesp::browser {

bool DynamicLibrary::Load(const std::string& path) {
  // A second Load first closes the library already held, so one object never holds two handles.
  Unload();
  loadError_.clear();
  // Only a full path: the engines must come from the program's own folder, never from a
  // search through the library path.
  if (path.empty() || path.front() != '/') {
    loadError_ = "not a full path";
    return false;
  }
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    loadError_ = why ? why : "dlopen failed";
  }
  return handle_ != nullptr;
}

void* DynamicLibrary::Symbol(const char* name) const {
  if (!handle_) return nullptr;
  return ::dlsym(handle_, name);
}

void DynamicLibrary::Unload() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

std::string ProgramFile() {
  char buffer[PATH_MAX + 1];
  // readlink adds no terminating zero, so the returned length bounds the string; a failed read
  // gives an empty string.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

std::string ProgramFolder() {
  const std::string path = ProgramFile();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  // The slash is kept: /opt/v/bin/vesp gives /opt/v/bin/.
  return path.substr(0, slash + 1);
}

}  // namespace vesp::browser
