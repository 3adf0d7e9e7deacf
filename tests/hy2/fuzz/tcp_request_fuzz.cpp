// Feeds arbitrary stream openings to the TCP request parser. The first byte
// picks how the rest is cut into chunks, so that every way a request can
// straddle packet boundaries gets exercised, and the chunked parse must agree
// with the one-shot parse.
#include <cstdlib>

#include "hy2/protocol.h"

using namespace hy2::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 16;
  const bool typeRead = data[0] & 0x80;
  ByteView in(data + 1, size - 1);

  TCPRequestParser whole(typeRead);
  auto w = whole.Feed(in);
  if (w.consumed > in.size()) abort();
  if (w.state == TCPRequestParser::State::kDone) {
    if (whole.address().size() > kMaxAddressLength) abort();
    if (whole.paddingLength() > kMaxPaddingLength) abort();
    if (whole.bytesConsumed() != w.consumed) abort();
  }

  TCPRequestParser pieces(typeRead);
  size_t pos = 0;
  while (pos < in.size() && pieces.state() == TCPRequestParser::State::kNeedMore) {
    size_t n = std::min(chunk, in.size() - pos);
    auto r = pieces.Feed(in.subspan(pos, n));
    if (r.consumed > n) abort();
    if (r.state == TCPRequestParser::State::kNeedMore && r.consumed != n) abort();
    pos += r.consumed;
  }
  if (pieces.state() != whole.state()) abort();
  if (pieces.state() == TCPRequestParser::State::kDone) {
    if (pos != w.consumed || pieces.address() != whole.address() ||
        pieces.paddingLength() != whole.paddingLength()) {
      abort();
    }
    // What we parsed must survive our own encoder and parse back the same.
    Bytes again = EncodeTCPRequest(pieces.address(), std::string(pieces.paddingLength(), 'p'));
    TCPRequestParser re;
    auto r = re.Feed(again);
    if (r.state != TCPRequestParser::State::kDone || r.consumed != again.size() ||
        re.address() != pieces.address()) {
      abort();
    }
  }
  return 0;
}
