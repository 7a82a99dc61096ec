// Reading a request body into each of the three request records. Beyond surviving any
// bytes: a read that gives no value leaves the record as it was, a complete read yields a
// well-formed Document, and reading a body as it arrives (a prefix that needs more, then
// a longer one, then the whole at its end) ends exactly as reading it whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/history.hpp"
#include "api/login.hpp"
#include "api/tasks.hpp"
#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "json/bind.hpp"
#include "json/reader.hpp"

namespace {

namespace json = tally::json;
using json::BindOutcome;
using json::NodeKind;
using json::ReadStatus;
using tally::fuzz::cut_points;
using tally::fuzz::Dice;
using tally::fuzz::quoted;

// Short bodies are read at every prefix; longer ones at a few prefixes picked by the
// input and at those around where the whole read stopped. Reading every prefix of every
// body, once per record, made a run cost hundreds of reads and the target crawl; the
// bytes around the end of the value are where a prefix can go wrong, and the input picks
// the rest anew on every mutation.
constexpr std::size_t max_every_prefix = 24;
constexpr std::size_t random_prefixes = 4;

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

bool same_document(const json::Document& a, const json::Document& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.kind(i) != b.kind(i) || a.text(i) != b.text(i) || a.next(i) != b.next(i) ||
        a.count(i) != b.count(i)) {
      return false;
    }
  }
  return true;
}

// Outcomes after which the record must be exactly as it was before the read.
bool leaves_record(BindOutcome o) {
  return o == BindOutcome::malformed || o == BindOutcome::not_an_object ||
         o == BindOutcome::cut_off || o == BindOutcome::need_more;
}

std::vector<std::size_t> prefix_lengths(std::string_view bytes, std::size_t stop, Dice& dice) {
  std::vector<std::size_t> lengths;
  if (bytes.size() <= max_every_prefix) {
    for (std::size_t n = 0; n < bytes.size(); ++n) lengths.push_back(n);
    return lengths;
  }
  lengths = cut_points(dice, bytes.size(), random_prefixes);
  for (std::size_t n = stop == 0 ? 0 : stop - 1; n <= stop + 1 && n < bytes.size(); ++n) {
    lengths.push_back(n);
  }
  return lengths;
}

// A body read as it arrives, at prefixes that do not yet end it: each must be partial
// or give exactly the verdict of the whole (read with at_end false), Document included,
// and a prefix that holds a whole value must give it. Returns the shortest
// prefix seen with a verdict, or the whole length when none had one.
std::size_t check_prefixes(std::string_view bytes, const json::ReadResult& whole,
                           const json::Document& whole_doc, json::Document& doc, Dice& dice) {
  const bool decided = whole.status != ReadStatus::partial;
  std::size_t shortest = bytes.size();
  for (const std::size_t n : prefix_lengths(bytes, whole.end, dice)) {
    const json::ReadResult r = json::read_first_value(bytes.substr(0, n), doc, false);
    if (r.status == ReadStatus::partial) {
      FUZZ_CHECK(doc.empty(), "a partial read left nodes behind");
      // A complete value is decided by its bytes and, for a scalar, the one after. (An
      // error's offset may lie before the bytes that show it, as in a cut \u escape.)
      FUZZ_CHECK(whole.status != ReadStatus::complete || n <= whole.end,
                 "prefix {} partial past the value's end at {}", n, whole.end);
      continue;
    }
    FUZZ_CHECK(decided && r.status == whole.status && r.end == whole.end,
               "prefix {} gives {} at {}, the whole {} at {}", n, static_cast<int>(r.status), r.end,
               static_cast<int>(whole.status), whole.end);
    FUZZ_CHECK(same_document(doc, whole_doc), "prefix {} read another value", n);
    shortest = std::min(shortest, n);
  }
  return shortest;
}

// Reads the body whole into a fresh record; a read that stores nothing leaves it as it
// was. Returns the outcome, with the record in `whole`.
template <json::Record R>
BindOutcome check_whole(std::string_view bytes, json::Document& doc, R& whole) {
  const BindOutcome want = json::read_and_store(bytes, true, doc, whole);
  FUZZ_CHECK(want != BindOutcome::need_more, "need_more at the end of the body");
  if (leaves_record(want)) {
    FUZZ_CHECK(same_record(whole, R{}), "outcome {} changed the record", code(want));
  }
  return want;
}

// Reads the body as it arrives: the prefix `arrived` (not at the end of the body), then
// the whole if that needed more. It must end as the whole read did.
template <json::Record R>
void check_arrival(std::string_view bytes, std::size_t arrived, json::Document& doc,
                   BindOutcome want, const R& whole) {
  R growing{};
  BindOutcome got = json::read_and_store(bytes.substr(0, arrived), false, doc, growing);
  if (got == BindOutcome::need_more) {
    FUZZ_CHECK(same_record(growing, R{}), "need_more at {} changed the record", arrived);
    got = json::read_and_store(bytes, true, doc, growing);
  }
  FUZZ_CHECK(got == want, "as it arrives {} vs whole {}", code(got), code(want));
  FUZZ_CHECK(same_record(growing, whole), "as it arrives the record differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // One Document for every read, as a connection keeps one: reuse must not leak. The
  // second holds the whole read for comparison. Both live across runs so that a run
  // allocates nothing once they have grown.
  static json::Document doc;
  static json::Document whole_doc;

  tally::api::task task{};
  const BindOutcome task_outcome = check_whole(bytes, doc, task);
  if (!doc.empty()) check_document(doc);
  tally::api::loginInput login{};
  const BindOutcome login_outcome = check_whole(bytes, doc, login);
  tally::api::historyData history{};
  const BindOutcome history_outcome = check_whole(bytes, doc, history);

  const json::ReadResult whole = json::read_first_value(bytes, whole_doc, false);
  FUZZ_CHECK(whole.end <= bytes.size(), "end {} past {}", whole.end, bytes.size());
  FUZZ_CHECK((whole.status == ReadStatus::complete) != whole_doc.empty(), "nodes vs status");
  FUZZ_CHECK(whole.status != ReadStatus::complete || whole.end > 0, "complete value of no bytes");

  // The prefixes are read once: until a value is complete the record does not matter, so
  // one record, picked by the input, is read as the body arrives.
  Dice dice(bytes);
  const std::size_t arrived = check_prefixes(bytes, whole, whole_doc, doc, dice);
  switch (dice.below(3)) {
    case 0: check_arrival(bytes, arrived, doc, task_outcome, task); break;
    case 1: check_arrival(bytes, arrived, doc, login_outcome, login); break;
    default: check_arrival(bytes, arrived, doc, history_outcome, history); break;
  }
  return 0;
}
