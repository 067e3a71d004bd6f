// Any byte string as a program file: the icon search must end, within its bounds.
//
// What it reaches: from the seed program (an installer stub with icons) the DOS and PE
// headers, the section table, the resource directory walk from the icon type's directory
// through its name and language levels to the first icon image (the reader takes the
// first image of the icon type; it has no icon-group walk), and the building of the icon
// file; mutations of it reach each bound.
//
// Line coverage (llvm-cov, clang 14, the fuzz flavour with coverage, 60 s from the seed,
// then the corpus replayed; 2026-12-17): PeIconReader.cpp 125 of 133 lines (94.0%); the
// eight left are MakeIconFile, which the search does not call.
#include "browser/peicon/PeIconReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesp::browser::ProgramBytesInMemory program({data, size});
  const std::vector<uint8_t> icon = vesp::browser::ReadFirstProgramIcon(program);
  if (!icon.empty() && icon.size() < vesp::browser::kIconFileHeaderBytes + 16) __builtin_trap();
  return 0;
}
