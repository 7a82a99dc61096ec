#pragma once
// Steady load on the tallyd of an AdminBesideTallyd test: writers post back-to-back
// inserts of tasks named w<writer>-<n>, each on a kept-alive connection, as a busy
// client sends them (the next insert follows the last reply at once); readers list the
// tasks back to back. Every acknowledged insert is kept with the moment it was sent, and
// the replies are counted.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin_fixture.hpp"
#include "support/raw_client.hpp"

namespace tally::testing::admin {

class InsertLoad {
 public:
  using Clock = std::chrono::steady_clock;

  InsertLoad(int writers, int readers) {
    for (int w = 0; w < writers; ++w) threads_.emplace_back([this, w] { write(w); });
    for (int r = 0; r < readers; ++r) threads_.emplace_back([this] { read(); });
  }
  ~InsertLoad() { stop(); }
  InsertLoad(const InsertLoad&) = delete;
  InsertLoad& operator=(const InsertLoad&) = delete;
  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  struct Ack {
    std::string name;
    Clock::time_point sent;
  };
  std::atomic<int> failed{0};        // replies other than 200, and requests with none
  std::atomic<int> refused{0};       // inserts answered 304
  std::atomic<int> listed{0};        // listings answered 200
  std::atomic<int> listings_500{0};  // listings answered 500
  std::vector<std::string> wrong;    // the first few status lines that were not 200
  std::vector<Ack> acks;             // read once stopped

 private:
  void note_failure(const std::string& status_line) {
    ++failed;
    std::lock_guard lock(mu_);
    if (wrong.size() < 5) wrong.push_back(status_line);
  }
  void write(int writer) {
    using namespace std::chrono_literals;
    std::optional<RawClient> client;
    for (int n = 0; !stop_; ++n) {
      if (!client || !client->connected()) client.emplace(8080, 30s);
      const std::string name = "w" + std::to_string(writer) + "-" + std::to_string(n);
      const std::string body = R"({"name":")" + name + R"(","points":1})";
      const auto sent = Clock::now();
      std::optional<Reply> r;
      if (client->send("POST /addTask HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body)) {
        r = client->read_reply();
      }
      if (!r || r->status != 200) {
        if (r && r->status == 304) ++refused;
        note_failure(r ? r->status_line : "no reply: " + client->error());
        client.reset();
        continue;
      }
      std::lock_guard lock(mu_);
      acks.push_back({name, sent});
    }
  }
  void read() {
    while (!stop_) {
      // A listing under inserts changes from one reply to the next: only its status is fixed.
      const std::string reply = request("GET", "/getTasks");
      const std::string status_line = reply.substr(0, reply.find("\r\n"));
      if (status_line == "HTTP/1.1 200 OK") {
        ++listed;
        continue;
      }
      if (status_line == "HTTP/1.1 500 Internal Server Error") ++listings_500;
      note_failure(status_line);
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace tally::testing::admin
