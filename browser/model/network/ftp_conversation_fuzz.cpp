// The FTP conversation of an upload as libcurl hands it over: the server's replies are
// outside input, our commands are what the upload sent before them.
//
// What it reaches: FtpConversation::Feed (blocks of several lines, line ends with and
// without CR, empty lines, a block cut inside a line), the command word of each line sent
// and every form of reply line (final and continued, 2xx and others, short lines) after
// STOR, RNTO and other commands. No line handed on may hold a line end.
//
// Input: blocks of [kind][length][text]; kind bit 0: sent by us; bit 1: the next block
// starts with a command of the upload's own (STOR, RNFR, RNTO, QUIT by bits 2-3).
//
// Line coverage (llvm-cov, the fuzz flavour with coverage, 30 s from the seeds): the reply
// parsing had no target before (0 lines); FtpConversation.cpp now 32 of 32 lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "browser/model/network/FtpConversation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kOwn[] = {"STOR x.part\r\n", "RNFR x.part\r\n", "RNTO x\r\n",
                                     "QUIT\r\n"};
  vesp::browser::FtpConversation conversation;
  auto check = [](const std::string& line) {
    if (line.find('\n') != std::string::npos) __builtin_trap();
  };
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t kind = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    if (kind & 2) conversation.Feed(true, kOwn[(kind >> 2) & 3], check);
    conversation.Feed((kind & 1) != 0,
                      std::string_view(reinterpret_cast<const char*>(data) + at + 2, length),
                      check);
    at += 2 + length;
  }
  (void)conversation.LastCommand();
  return 0;
}
