// The update control file as the server (or anyone in between) may send it; the parse
// must refuse or accept without faults, and an accepted file holds only allowed names.
//
// What it reaches: the [update] line, each key (signature, version, date, whatsnew,
// license, file) with good and bad values, repeated and unknown keys, file lines with
// each allowed name, sizes up to and past the limit and their digests, and the signature
// check over the rest. update_control_fuzzer.dict holds the keys, names and value shapes.
#include "browser/updatecontrol/UpdateControl.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto c = vesp::browser::ParseUpdateControl(text);
  if (c) {
    const auto& allowed = vesp::browser::UpdatableFileNames();
    for (const auto& f : c->files) {
      if (std::find(allowed.begin(), allowed.end(), f.name) == allowed.end()) std::abort();
    }
  }
  if (size >= 64)
    vesp::browser::VerifyEd25519(vesp::browser::kUpdatePublicKey, text.substr(64),
                                 text.substr(0, 64));
  return 0;
}
