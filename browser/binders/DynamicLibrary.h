// One shared library loaded by its full path (RTLD_NOW | RTLD_LOCAL), symbols by name.
#pragma once

#include <string>

namespace vesp::browser {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  // The engines stay loaded until the process ends; only Unload frees a library.
  ~DynamicLibrary() = default;

  bool Load(const std::string& path);
  void* Symbol(const char* name) const;
  void Unload();
  bool IsLoaded() const { return handle_ != nullptr; }
  const std::string& LoadError() const { return loadError_; }

 private:
  void* handle_ = nullptr;
  std::string loadError_;
};

// The running program's file (/proc/self/exe), and its folder with a trailing "/".
std::string ProgramFile();
std::string ProgramFolder();

}  // namespace vesp::browser
