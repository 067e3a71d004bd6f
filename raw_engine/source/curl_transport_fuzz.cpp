// HTTP through the real transport: libcurl parses a server's answer taken from the input
// and hands its header lines and body to the transport's callbacks, which feed the answer
// checks; a HEAD request, then ranged reads.
//
// What it reaches: CurlTransport's HEAD (status, length), GetRange with its header and
// write callbacks (status lines of every answer in a redirect chain, Content-Range, bodies
// in pieces and longer than asked), the refusal paths that drop the shared connections, and
// one transfer's answer after another's on the same transport. The server is a thread of
// this process on a loopback port that answers every request with the input's next answer
// and closes the connection.
// It is also every request's proxy, so that a redirect the input names elsewhere comes
// back to it as well: nothing leaves the machine.
//
// Input: answers separated by the line "--next--\r\n"; the first answers the HEAD request.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "raw_engine/source/curl_transport.h"
#include "raw_engine/source/http_address.h"
#include "raw_engine/source/testing/answer_server.h"

namespace {

using namespace VespRawDetail;
using VespRawDetail::testing::AnswerServer;

AnswerServer& Server() {
  static AnswerServer server;
  if (server.Port() == 0) __builtin_trap();
  const std::string proxy = server.Base();
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    setenv(name, proxy.c_str(), 1);
  for (const char* name : {"no_proxy", "NO_PROXY"}) unsetenv(name);
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AnswerServer& server = Server();
  server.SetAnswers(
      AnswerServer::SplitAnswers(std::string(reinterpret_cast<const char*>(data), size)));
  HttpAddress address;
  SplitHttpAddress(server.Base() + "/drive.vsp", address);
  std::unique_ptr<CurlTransport> transport = CurlTransport::Create(address);
  if (!transport) return 0;
  transport->Head();
  std::vector<uint8_t> target(4096);
  static constexpr uint64_t kOffsets[] = {0, 512, 0, 4096};
  for (uint64_t offset : kOffsets) {
    const HttpRangeResult result = transport->GetRange(offset, target.size(), target.data());
    if (result.ok && result.received > target.size()) __builtin_trap();
  }
  return 0;
}
