// Reading a request body into each of the three request records. Beyond surviving any
// bytes: a read that gives no value leaves the record as it was, a complete read yields a
// well-formed Document, and reading a body as it arrives (a prefix that needs more, then
// a longer one, then the whole at its end) ends exactly as reading it whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/history.hpp"
#include "api/login.hpp"
#include "api/tasks.hpp"
#include "fuzz_support.hpp"
#include "json/reader.hpp"
#include "json/bind.hpp"
#include "base/utf8.hpp"

namespace {

namespace json = tally::json;
using json::BindOutcome;
using json::NodeKind;
using json::ReadStatus;
using tally::fuzz::cut_points;
using tally::fuzz::Dice;
using tally::fuzz::quoted;

// Every prefix is tried for bodies up to this size, a handful of cut points beyond.
constexpr std::size_t max_every_prefix = 256;
constexpr std::size_t cuts_for_long = 12;

int code(BindOutcome o) { return static_cast<int>(o); }

template <json::Record R>
bool same_record(const R& a, const R& b) {
  return std::apply([&](const auto&... f) { return ((a.*f.member == b.*f.member) && ...); },
                    json::Fields<R>::table);
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    const int n = tally::utf8::sequence_length(p + i, s.size() - i);
    if (n <= 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

// The preorder layout the header promises: each container's children tile its subtree,
// objects alternate string keys and values, counts match, and text is valid UTF-8.
void check_document(const json::Document& doc) {
  const std::size_t n = doc.size();
  FUZZ_CHECK(n > 0 && doc.next(0) == n, "top value spans {} of {} nodes", doc.next(0), n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t end = doc.next(i);
    FUZZ_CHECK(end > i && end <= n, "node {} ends at {}", i, end);
    const NodeKind kind = doc.kind(i);
    if (kind == NodeKind::string) {
      FUZZ_CHECK(valid_utf8(doc.text(i)), "string {} not UTF-8", quoted(doc.text(i)));
    }
    if (kind != NodeKind::array && kind != NodeKind::object) continue;
    std::size_t children = 0;
    for (std::size_t j = i + 1; j < end; j = doc.next(j), ++children) {
      FUZZ_CHECK(doc.next(j) > j && doc.next(j) <= end, "child {} overruns {}", j, i);
      if (kind == NodeKind::object && children % 2 == 0) {
        FUZZ_CHECK(doc.kind(j) == NodeKind::string, "key {} is not a string", j);
      }
    }
    if (kind == NodeKind::object) {
      FUZZ_CHECK(children % 2 == 0, "object {} has a key without a value", i);
      children /= 2;
    }
    FUZZ_CHECK(doc.count(i) == children, "count {} vs {}", doc.count(i), children);
  }
}

void check_read(std::string_view bytes, json::Document& doc) {
  for (const bool at_end : {true, false}) {
    const json::ReadResult r = json::read_first_value(bytes, doc, at_end);
    FUZZ_CHECK(r.end <= bytes.size(), "end {} past {}", r.end, bytes.size());
    if (r.status == ReadStatus::complete) {
      FUZZ_CHECK(r.end > 0, "complete value of no bytes");
      check_document(doc);
    } else {
      FUZZ_CHECK(doc.empty(), "a failed read left nodes behind");
    }
  }
}

// Outcomes after which the record must be exactly as it was before the read.
bool leaves_record(BindOutcome o) {
  return o == BindOutcome::malformed || o == BindOutcome::not_an_object ||
         o == BindOutcome::cut_off || o == BindOutcome::need_more;
}

template <json::Record R>
void check_record(std::string_view bytes, json::Document& doc, Dice& dice) {
  R whole{};
  const BindOutcome want = json::read_and_store(bytes, true, doc, whole);
  FUZZ_CHECK(want != BindOutcome::need_more, "need_more at the end of the body");
  if (leaves_record(want)) FUZZ_CHECK(same_record(whole, R{}), "outcome {} changed the record", code(want));

  std::vector<std::size_t> cuts;
  if (bytes.size() <= max_every_prefix) {
    for (std::size_t i = 0; i < bytes.size(); ++i) cuts.push_back(i);
  } else {
    cuts = cut_points(dice, bytes.size(), cuts_for_long);
  }
  cuts.push_back(bytes.size());

  R growing{};
  BindOutcome got = BindOutcome::need_more;
  for (const std::size_t n : cuts) {
    got = json::read_and_store(bytes.substr(0, n), false, doc, growing);
    if (got != BindOutcome::need_more) break;
    FUZZ_CHECK(same_record(growing, R{}), "need_more at {} changed the record", n);
  }
  if (got == BindOutcome::need_more) got = json::read_and_store(bytes, true, doc, growing);
  FUZZ_CHECK(got == want, "as it arrives {} vs whole {}", code(got), code(want));
  FUZZ_CHECK(same_record(growing, whole), "as it arrives the record differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // One Document for every read, as a connection keeps one: reuse must not leak.
  static json::Document doc;
  check_read(bytes, doc);
  Dice dice(bytes);
  check_record<tally::api::task>(bytes, doc, dice);
  check_record<tally::api::loginInput>(bytes, doc, dice);
  check_record<tally::api::historyData>(bytes, doc, dice);
  return 0;
}
