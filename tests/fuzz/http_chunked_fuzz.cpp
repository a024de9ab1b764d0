// The chunked body decoder on arbitrary bytes. The first byte seeds the split points and output
// sizes; the rest is the body as it arrives. It is decoded in one call with room to spare, and
// again in small pieces into small buffers, re-feeding what a call left unconsumed as the
// connection does; both must yield the same data, the same verdict and, at the end of the body,
// the same number of bytes consumed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "http/chunked.h"

namespace {

using Status = http::ChunkedDecoder::Status;

struct Result {
  std::string data;
  Status status = Status::kOk;
  std::size_t consumed = 0;
  std::string error;
};

Result Whole(std::string_view in) {
  http::ChunkedDecoder d;
  Result r;
  r.data.resize(in.size() + 1);
  auto step = d.Decode(in, std::span<char>(r.data.data(), r.data.size()));
  FUZZ_CHECK(step.consumed <= in.size());
  FUZZ_CHECK(step.produced <= step.consumed);
  // With room to spare the decoder stops early only at the end of the body or on an error.
  FUZZ_CHECK(step.status != Status::kOk || step.consumed == in.size());
  r.data.resize(step.produced);
  r.status = step.status;
  r.consumed = step.consumed;
  r.error = d.ErrorText();
  FUZZ_CHECK((step.status == Status::kError) == !r.error.empty());
  FUZZ_CHECK((step.status == Status::kDone) == d.Done());
  return r;
}

Result Pieces(std::string_view in, fuzz::Splitter& splitter) {
  http::ChunkedDecoder d;
  Result r;
  char out[64];
  std::size_t arrived = 0;  // bytes of `in` handed to the connection so far
  while (r.status == Status::kOk && r.consumed < in.size()) {
    if (arrived == r.consumed || splitter.Next(4) == 1) {
      arrived = std::min(in.size(), arrived + splitter.Next(40));
    }
    const std::size_t room = splitter.Next(sizeof out);
    std::string_view avail = in.substr(r.consumed, arrived - r.consumed);
    auto step = d.Decode(avail, std::span<char>(out, room));
    FUZZ_CHECK(step.consumed <= avail.size());
    FUZZ_CHECK(step.produced <= room);
    // Input left over on kOk means the output filled up.
    FUZZ_CHECK(step.status != Status::kOk || step.consumed == avail.size() ||
               step.produced == room);
    r.data.append(out, step.produced);
    r.consumed += step.consumed;
    r.status = step.status;
  }
  r.error = d.ErrorText();
  if (r.status == Status::kDone) {
    // Once done, further bytes are left alone.
    auto step = d.Decode("5\r\nhello\r\n", std::span<char>(out, sizeof out));
    FUZZ_CHECK(step.status == Status::kDone && step.consumed == 0 && step.produced == 0);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  fuzz::Splitter splitter(bytes[0]);
  const std::string_view in = fuzz::AsView(bytes + 1, size - 1);

  const Result a = Whole(in);
  const Result b = Pieces(in, splitter);
  FUZZ_CHECK(a.status == b.status);
  FUZZ_CHECK(a.data == b.data);
  FUZZ_CHECK(a.error == b.error);
  if (a.status == Status::kDone) FUZZ_CHECK(a.consumed == b.consumed);
  return 0;
}
