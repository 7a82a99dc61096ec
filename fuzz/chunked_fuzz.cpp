// The chunked body decoder. The connection loop hands it whatever the socket gave, in
// pieces of any size, and an output buffer that may fill before the input is used up;
// none of that may change what the body decodes to or where it ends. Besides arbitrary
// wire bytes, the input is also sent through as body data of a well-formed chunked
// encoding, which must decode back to exactly those bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http/chunked.hpp"

namespace {

using tally::fuzz::cut_points;
using tally::fuzz::Dice;
using tally::fuzz::quoted;
using tally::http::ChunkedDecoder;
using tally::http::ParseStatus;

struct Outcome {
  ParseStatus status = ParseStatus::partial;
  std::size_t consumed = 0;
  std::string body;
};

int status_code(ParseStatus s) { return static_cast<int>(s); }

// Feeds in to a fresh decoder as pieces ending at each cut (then at the end), keeping
// unused bytes for the next call as the connection loop does, with an output buffer of
// cap bytes. Stops at the first complete or error. However the input is cut, the decoder
// may examine each byte only a bounded number of times.
Outcome feed(std::string_view in, const std::vector<std::size_t>& cuts, std::size_t cap) {
  ChunkedDecoder decoder;
  Outcome o;
  o.body.reserve(in.size());  // grown once, not per small output buffer
  std::vector<char> out(cap);
  std::size_t next_cut = 0;
  while (true) {
    const std::size_t end = next_cut < cuts.size() ? cuts[next_cut] : in.size();
    const std::string_view window = in.substr(o.consumed, end - o.consumed);
    const ChunkedDecoder::Step step = decoder.decode(window, out.data(), cap);
    FUZZ_CHECK(step.consumed <= window.size(), "used {} of {}", step.consumed, window.size());
    FUZZ_CHECK(step.produced <= cap && step.produced <= step.consumed, "produced {} cap {}",
               step.produced, cap);
    o.consumed += step.consumed;
    o.body.append(out.data(), step.produced);
    o.status = step.status;
    if (step.status != ParseStatus::partial) break;
    if (step.consumed < window.size()) {
      // Input left over is allowed only because the output filled up.
      FUZZ_CHECK(step.produced == cap, "partial with input left but output not full");
      continue;
    }
    if (end == in.size()) break;
    ++next_cut;
  }
  const std::uint64_t work = decoder.examined();
  FUZZ_CHECK(work <= tally::fuzz::linear_work_bound(o.consumed), "{} bytes examined for {}", work,
             o.consumed);
  FUZZ_CHECK(decoder.done() == (o.status == ParseStatus::complete), "done() disagrees");
  FUZZ_CHECK(decoder.failed() == (o.status == ParseStatus::error), "failed() disagrees");
  if (o.status != ParseStatus::partial) {
    // A finished decoder keeps its verdict and takes nothing more.
    char spare[8];
    const ChunkedDecoder::Step again = decoder.decode("0\r\n\r\n", spare, sizeof spare);
    FUZZ_CHECK(again.status == o.status && again.consumed == 0 && again.produced == 0,
               "a finished decoder went on");
  }
  return o;
}

void check_same(const Outcome& got, const Outcome& want, const char* how) {
  FUZZ_CHECK(got.status == want.status, "{}: status {} vs {}", how, status_code(got.status),
             status_code(want.status));
  FUZZ_CHECK(got.consumed == want.consumed, "{}: consumed {} vs {}", how, got.consumed,
             want.consumed);
  FUZZ_CHECK(got.body == want.body, "{}: body {} vs {}", how, quoted(got.body), quoted(want.body));
}

void check_wire_bytes(std::string_view in) {
  const Outcome whole = feed(in, {}, in.size() + 1);
  if (whole.status == ParseStatus::complete) {
    FUZZ_CHECK(in[whole.consumed - 1] == '\n', "complete not at a line feed");
  }
  Dice dice(in);
  const std::size_t small_cap = 1 + dice.below(16);
  check_same(feed(in, cut_points(dice, in.size(), 1), in.size() + 1), whole, "one cut");
  check_same(feed(in, cut_points(dice, in.size(), 5), in.size() + 1), whole, "five cuts");
  check_same(feed(in, cut_points(dice, in.size(), 3), small_cap), whole, "small output");
  // Now and then a byte at a time: the input picks the largest piece.
  check_same(feed(in, tally::fuzz::trickle_ends(dice, in.size()), in.size() + 1), whole,
             "slow client");
}

// A chunk-size line for n, with the hex case, extensions and line end picked by dice.
std::string size_line(std::uint64_t n, Dice& dice) {
  const bool upper = dice.below(2) == 0;
  std::string line = upper ? fmt::format("{:X}", n) : fmt::format("{:x}", n);
  switch (dice.below(4)) {
    case 0: line += ";name"; break;
    case 1: line += " ; q = \"a\\\"b;c\""; break;
    case 2: line += ";a=1;b"; break;
    default: break;
  }
  line += dice.below(4) == 0 ? "\n" : "\r\n";
  return line;
}

// Encodes data in chunks of dice-chosen sizes, ends it with an optional trailer, and
// appends the start of a pipelined request that decoding must not touch.
std::string encode(std::string_view data, Dice& dice) {
  std::string wire;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t n = 1 + dice.below(std::min<std::size_t>(data.size() - at, 300));
    wire += size_line(n, dice);
    wire.append(data.substr(at, n));
    wire += dice.below(4) == 0 ? "\n" : "\r\n";
    at += n;
  }
  wire += size_line(0, dice);
  if (dice.below(2) == 0) wire += "X-Check: \x80 value\t\r\nEmpty:\n";
  wire += "\r\n";
  return wire;
}

void check_round_trip(std::string_view data) {
  Dice dice(data);
  dice.next();  // not the same draws as check_wire_bytes
  const std::string encoded = encode(data, dice);
  const std::string wire = encoded + "GET / HTTP/1.1\r\n";
  const Outcome whole = feed(wire, {}, wire.size());
  FUZZ_CHECK(whole.status == ParseStatus::complete, "status {} for {}", status_code(whole.status),
             quoted(encoded));
  FUZZ_CHECK(whole.consumed == encoded.size(), "consumed {} of {}", whole.consumed, encoded.size());
  FUZZ_CHECK(whole.body == data, "decoded {} vs {}", quoted(whole.body), quoted(data));
  check_same(feed(wire, cut_points(dice, wire.size(), 4), 1 + dice.below(64)), whole,
             "encoded, cut");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check_wire_bytes(in);
  check_round_trip(in);
  return 0;
}
