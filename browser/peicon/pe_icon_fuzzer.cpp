// Any byte string as a program file: the icon search must end, within its bounds.
//
// What it reaches: from the seed program (an installer stub with an icon group) the DOS
// and PE headers, the section table, the resource directory walk down to the icon group
// and its icons, and the building of the icon file; mutations of it reach each bound.
#include "browser/peicon/PeIconReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesp::browser::ProgramBytesInMemory program({data, size});
  const std::vector<uint8_t> icon = vesp::browser::ReadFirstProgramIcon(program);
  if (!icon.empty() && icon.size() < vesp::browser::kIconFileHeaderBytes + 16) __builtin_trap();
  return 0;
}
