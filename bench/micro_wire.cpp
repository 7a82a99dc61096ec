// Parsing a request head: the first thing every request costs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>

#include "http/parser.hpp"
#include "http/request.hpp"

namespace {

// A browser-like head of about 300 bytes: the field count and sizes of a typical
// front-end request, not the minimal head a load generator sends.
constexpr std::string_view browser_head =
    "POST /completeTask HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: application/json, text/plain, */*\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 71\r\n"
    "Origin: http://127.0.0.1:3000\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

// What a command-line client sends for a GET.
constexpr std::string_view curl_head =
    "GET /getTasks HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "\r\n";

// One Request reused across iterations, as a connection reuses its own.
void parse_head(benchmark::State& state, std::string_view head) {
  tally::http::Request request;
  for (auto _ : state) {
    auto result = tally::http::parse_request_head(head, request);
    if (result.status != tally::http::ParseStatus::complete || result.consumed != head.size()) {
      state.SkipWithError("the head did not parse whole");
      break;
    }
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

void BM_parse_head_browser(benchmark::State& state) { parse_head(state, browser_head); }
void BM_parse_head_curl(benchmark::State& state) { parse_head(state, curl_head); }

// A fresh Request each time: the cost when nothing is reused.
void BM_parse_head_browser_fresh(benchmark::State& state) {
  for (auto _ : state) {
    tally::http::Request request;
    auto result = tally::http::parse_request_head(browser_head, request);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * browser_head.size()));
}

}  // namespace

BENCHMARK(BM_parse_head_browser);
BENCHMARK(BM_parse_head_curl);
BENCHMARK(BM_parse_head_browser_fresh);
