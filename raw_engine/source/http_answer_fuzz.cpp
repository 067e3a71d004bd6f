// Feeds server answers from fuzz data through the parts that judge them: the address
// split, the Content-Range parser and the answer checks, and the read-ahead over a fake
// transport whose answers (status, header lines, body) come from the data.
//
// What it reaches: with the dictionary (http_answer_fuzz.dict) and the seeds of real
// answers beside it (206 with ranges, redirects, 200 without ranges), the status-line and
// Content-Range branches of RangeAnswer::OnHeaderLine, ParseContentRange past "bytes"
// (first, last, total and "*"), every StatusFits case, and the reader's grid and retries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "platform/fuzz_cursor.h"
#include "raw_engine/source/http_address.h"
#include "raw_engine/source/range_answer.h"
#include "raw_engine/source/remote_reader.h"

namespace {

using namespace VespRawDetail;

using Cursor = vesp::platform::FuzzCursor;

// Answers each request as the fuzz data says, through a real RangeAnswer.
class FakeTransport : public IHttpTransport {
 public:
  explicit FakeTransport(Cursor& c) : c_(c) {}
  HttpHeadResult Head() override { return {}; }
  HttpRangeResult GetRange(uint64_t offset, size_t count, uint8_t* target) override {
    RangeAnswer answer(offset, target, count);
    // A redirect's own header lines arrive first, then those of the final answer.
    static constexpr long kStatuses[] = {206, 200, 301, 302, 416, 404};
    const long status = kStatuses[c_.Byte() % std::size(kStatuses)];
    const size_t lines = 1 + c_.Byte() % 6;
    for (size_t i = 0; i < lines; ++i) answer.OnHeaderLine(c_.Text(80));
    std::vector<uint8_t> body(c_.Word() % (count + 1024));
    for (auto& b : body) b = c_.Byte();
    const size_t pieces = 1 + c_.Byte() % 4;
    size_t at = 0;
    bool ok = true;
    for (size_t i = 0; i < pieces && ok; ++i) {
      const size_t n = i + 1 == pieces ? body.size() - at : (body.size() - at) / 2;
      ok = answer.OnBody(body.data() + at, n, status);
      at += n;
    }
    HttpRangeResult r;
    r.ok = ok && answer.Accepted(status);
    if (r.ok) r.received = answer.Received();
    if (r.received > count) __builtin_trap();
    return r;
  }
  void Reset() override {}

 private:
  Cursor& c_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor c(data, size);
  {
    HttpAddress a;
    SplitHttpAddress(c.Text(64), a);
    ContentRange r;
    ParseContentRange(c.Text(64), r);
  }
  FakeTransport transport(c);
  RemoteSectorReader reader(transport, 512);
  reader.SetGrid(c.Byte() % 512,
                 c.Byte() & 1 ? RemoteSectorReader::kUnknownUnits : c.Word() % 4096);
  std::vector<uint8_t> buffer(64 * 512);
  for (int i = 0; i < 16 && !c.Empty(); ++i) {
    const uint64_t first = c.Word() % 5000;
    const uint64_t count = 1 + c.Byte() % 64;
    reader.ReadUnits(first, count, buffer.data());
  }
  return 0;
}
