// The real tallyd under faults: killed mid-write, a full file system, a database it may
// not write, a lock held past the busy time-out, a client that resets mid-reply, and a
// process out of descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/expected_output.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/private_network.hpp"
#include "support/raw_client.hpp"
#include "support/tallyd.hpp"
#include "support/test_db.hpp"

namespace tally::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int port = 8080;

// Starts tallyd (release mode) in dir and waits until this very process listens on
// 8080; nofile, when given, is the descriptor limit the child starts with.
std::unique_ptr<Child> start_tallyd(const WorkDir& dir, rlim_t nofile = 0) {
  ChildOptions options = tallyd_options(dir.path());
  options.nofile = nofile;
  return start_listening(options);
}

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}
std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

std::string add_task(std::string_view name, std::int64_t points = 1) {
  return post("/addTask",
              R"({"name":")" + std::string(name) + R"(","points":)" + std::to_string(points) + "}");
}
std::string complete_task(std::string_view time) {
  return post("/completeTask",
              R"({"uid":1,"tid":2,"time":")" + std::string(time) + R"(","pointsGained":3})");
}
// The names GET /getTasks lists, in order; the reply must be a 200.
std::vector<std::string> listed_names() {
  RawClient client(port, 10s);
  std::vector<std::string> names;
  if (!client.send(get("/getTasks"))) return names;
  auto reply = client.read_reply();
  EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->raw : client.error());
  if (!reply) return names;
  static const std::regex name(R"re("name": "([^"]*)")re");
  for (std::sregex_iterator it(reply->body.begin(), reply->body.end(), name), end; it != end;
       ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// Each test starts its own tallyd on 8080, in the test program's own network.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override { require_port(8080); }
};

// ---------------------------------------------------------------------------------------

struct Ledger {
  std::mutex mu;
  std::set<std::string> sent, acked;
  std::vector<std::string> unexpected;  // replies other than 200
  std::atomic<int> answered{0};
};

// Alternates POST /addTask and POST /completeTask on one keep-alive connection until the
// server goes away. Task names and completion times are unique keys.
void write_until_killed(int round, int worker, Ledger& ledger, const std::atomic<bool>& stop) {
  RawClient client(port, 3s);
  for (int seq = 0; !stop.load(); ++seq) {
    const std::string key =
        "r" + std::to_string(round) + "w" + std::to_string(worker) + "s" + std::to_string(seq);
    const bool task = seq % 2 == 0;
    {
      std::lock_guard lock(ledger.mu);
      ledger.sent.insert(key);
    }
    if (!client.send(task ? add_task(key, seq) : complete_task(key))) return;
    auto reply = client.read_reply();
    if (!reply) return;
    std::lock_guard lock(ledger.mu);
    if (reply->status == 200) {
      ledger.acked.insert(key);
    } else {
      ledger.unexpected.push_back(key + ": " + reply->status_line);
    }
    ++ledger.answered;
  }
}

TEST_F(Faults, KilledMidWriteLosesNoAnsweredInsert) {
  WorkDir dir;
  dir.create_db(schema_text());
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 80);
  Ledger ledger;
  constexpr int rounds = 24;
  constexpr int workers = 4;
  for (int round = 0; round < rounds; ++round) {
    auto tallyd = start_tallyd(dir);
    ASSERT_TRUE(tallyd) << "tallyd did not come up in round " << round;
    std::atomic<bool> stop{false};
    const int before = ledger.answered.load();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back(write_until_killed, round, w, std::ref(ledger), std::cref(stop));
    }
    // Let every worker get going, then kill at an arbitrary point of the stream.
    for (int i = 0; i < 2500 && ledger.answered.load() < before + workers; ++i) {
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    tallyd->kill_now();
    stop.store(true);
    for (auto& t : threads) t.join();
    ASSERT_GE(ledger.answered.load(), before + workers) << "no load in round " << round;
  }

  TestDb db(dir.db_path());  // rolls back the journal of the last kill
  EXPECT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  std::set<std::string> stored;
  for (auto& name : db.column("SELECT name FROM activities")) stored.insert(name);
  for (auto& time : db.column("SELECT time FROM history")) stored.insert(time);
  std::lock_guard lock(ledger.mu);
  EXPECT_TRUE(ledger.unexpected.empty()) << ledger.unexpected.front();
  for (const std::string& key : ledger.acked) EXPECT_TRUE(stored.contains(key)) << "lost " << key;
  for (const std::string& key : stored) EXPECT_TRUE(ledger.sent.contains(key)) << "stray " << key;
  RecordProperty("answered_inserts", static_cast<int>(ledger.acked.size()));
}

// ---------------------------------------------------------------------------------------

// A tmpfs mounted for the life of the object; mounted() is false where mounting is not
// allowed.
class Tmpfs {
 public:
  Tmpfs(const std::string& where, const std::string& options) : where_(where) {
    if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool remount_read_only() {
    return mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                 nullptr) == 0;
  }

 private:
  std::string where_;
  bool mounted_ = false;
  std::string error_;
};

// Writes to path until the file system has no byte left; the bytes written.
std::size_t fill_up(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::size_t total = 0;
  const std::string block(65536, 'f');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    ssize_t n;
    while ((n = write(fd, block.data(), size)) > 0) total += static_cast<std::size_t>(n);
  }
  close(fd);
  return total;
}

TEST_F(Faults, FullFileSystemAnswers304AndWritesResumeWhenSpaceReturns) {
  WorkDir dir;
  Tmpfs fs(dir.db_dir(), "size=1m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
  dir.create_db(schema_text());
  const std::string filler = dir.db_dir() + "/filler";
  auto tallyd = start_tallyd(dir);
  ASSERT_TRUE(tallyd);
  EXPECT_EQ(round_trip(port, add_task("before")), added_task_reply("before", 1));

  ASSERT_GT(fill_up(filler), 0u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(round_trip(port, add_task("while full")), not_modified_reply);
    EXPECT_EQ(round_trip(port, complete_task("while full")), not_modified_reply);
  }
  EXPECT_EQ(listed_names(), std::vector<std::string>{"before"});  // reading still works

  std::filesystem::remove(filler);
  EXPECT_EQ(round_trip(port, add_task("after")), added_task_reply("after", 1));
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"before", "after"}));
  tallyd->kill_now();
  TestDb db(dir.db_path());
  EXPECT_EQ(db.column("SELECT count(*) FROM history"), std::vector<std::string>{"0"});
  EXPECT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

const std::string seed_sql = "INSERT INTO activities (name, points) VALUES ('seed', 1);";

// Every insert is refused while the database file cannot be written, and nothing in the
// file changes.
void expect_inserts_refused(const WorkDir& dir) {
  auto tallyd = start_tallyd(dir);
  ASSERT_TRUE(tallyd);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(round_trip(port, add_task("refused")), not_modified_reply);
    EXPECT_EQ(round_trip(port, complete_task("refused")), not_modified_reply);
  }
  EXPECT_EQ(listed_names(), std::vector<std::string>{"seed"});
  tallyd->kill_now();
  TestDb db(dir.db_path());
  EXPECT_EQ(db.column("SELECT name FROM activities"), std::vector<std::string>{"seed"});
  EXPECT_EQ(db.column("SELECT count(*) FROM history"), std::vector<std::string>{"0"});
}

// Root ignores permission bits, so the file is made immutable instead.
TEST_F(Faults, ImmutableDatabaseFileIsNeverWritten) {
  WorkDir dir;
  dir.create_db(schema_text() + seed_sql);
  int fd = open(dir.db_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  long flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    close(fd);
    GTEST_SKIP() << "file flags unsupported here: " << std::strerror(errno);
  }
  const long immutable = flags | FS_IMMUTABLE_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
    close(fd);
    GTEST_SKIP() << "cannot make the file immutable: " << std::strerror(errno);
  }
  expect_inserts_refused(dir);
  ioctl(fd, FS_IOC_SETFLAGS, &flags);  // or the directory could not be removed
  close(fd);
}

TEST_F(Faults, DatabaseOnReadOnlyMountIsNeverWritten) {
  WorkDir dir;
  Tmpfs fs(dir.db_dir(), "size=1m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
  dir.create_db(schema_text() + seed_sql);
  ASSERT_TRUE(fs.remount_read_only()) << std::strerror(errno);
  expect_inserts_refused(dir);
}

// ---------------------------------------------------------------------------------------

TEST_F(Faults, LockHeldPastTheBusyTimeOutFailsThenRecoversAtOnce) {
  WorkDir dir;
  dir.create_db(schema_text() + seed_sql);
  auto tallyd = start_tallyd(dir);
  ASSERT_TRUE(tallyd);
  EXPECT_EQ(round_trip(port, add_task("warm")), added_task_reply("warm", 1));
  TestDb holder(dir.db_path());

  holder.exec("BEGIN EXCLUSIVE");  // keeps readers out as well as writers
  std::string insert_reply, list_reply;
  const auto start = Clock::now();
  std::thread inserting([&] { insert_reply = round_trip(port, add_task("blocked"), 30s); });
  std::thread listing([&] { list_reply = round_trip(port, get("/getTasks"), 30s); });
  inserting.join();
  listing.join();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  RecordProperty("locked_wait_ms", static_cast<int>(waited.count()));
  // Both replies came while the lock was still held: the service gave up by itself.
  EXPECT_EQ(insert_reply, not_modified_reply);
  EXPECT_EQ(list_reply, empty_500_reply);
  holder.exec("ROLLBACK");
  EXPECT_NE(tallyd->stderr_text().find("database is locked"), std::string::npos)
      << tallyd->stderr_text();

  EXPECT_EQ(round_trip(port, add_task("free")), added_task_reply("free", 1));
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"seed", "warm", "free"}));

  // A lock released well inside the time-out is waited for, not failed.
  holder.exec("BEGIN EXCLUSIVE");
  RawClient waiting(port, 30s);
  ASSERT_TRUE(waiting.send(add_task("waited")));
  std::this_thread::sleep_for(300ms);
  holder.exec("ROLLBACK");
  auto reply = waiting.read_reply();
  ASSERT_TRUE(reply) << waiting.error();
  EXPECT_EQ(mask_date(reply->raw), added_task_reply("waited", 1));
}

// ---------------------------------------------------------------------------------------

TEST_F(Faults, ClientResettingMidReplyIsLoggedAndOthersAreServed) {
  // About 10 MB of reply: far more than the socket buffers on both ends hold.
  WorkDir dir;
  dir.create_db(schema_text() +
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
                "INSERT INTO activities (name, points) SELECT printf('%.800c', 'x'), i FROM n;");
  auto tallyd = start_tallyd(dir);
  ASSERT_TRUE(tallyd);
  RawClient bystander(port, 10s);
  ASSERT_TRUE(bystander.send(get("/")));
  ASSERT_TRUE(bystander.read_reply()) << bystander.error();

  // A small window, so that the server's writes block early.
  const int fd = connect_loopback(port, 4096);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sockaddr_in ours{};
  socklen_t ours_size = sizeof ours;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_size);
  const std::string request = get("/getTasks");
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::size_t received = 0;
  char buffer[4096];
  for (int polls = 0; polls < 100 && received < 65536; ++polls) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  ASSERT_GE(received, 65536u) << "the reply did not start";
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);

  const std::regex logged(R"(\[TALLY\] [^\n]* \| 200 \| [^\n]* \| GET      "/getTasks"\n)"
                          R"(Error #01: write tcp 127\.0\.0\.1:8080->127\.0\.0\.1:)" +
                          std::to_string(ntohs(ours.sin_port)) +
                          R"(: write: (broken pipe|connection reset by peer)\n)");
  std::string out;
  for (int i = 0; i < 200 && !std::regex_search(out, logged); ++i) {
    std::this_thread::sleep_for(50ms);
    out = tallyd->stdout_text();
  }
  std::smatch tail;
  ASSERT_TRUE(std::regex_search(out, tail, logged)) << out.substr(0, 2000);
  RecordProperty("error_tail", tail[1].str());

  ASSERT_TRUE(bystander.send(get("/")));
  auto later = bystander.read_reply();
  ASSERT_TRUE(later) << bystander.error();
  EXPECT_EQ(later->status, 404);
  EXPECT_EQ(round_trip(port, add_task("next")), added_task_reply("next", 1));
}

// ---------------------------------------------------------------------------------------

// utime + stime of pid, in clock ticks.
long cpu_ticks(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The accept-error lines of stderr without their time stamps.
std::vector<std::string> accept_errors(Child& tallyd) {
  std::vector<std::string> lines;
  std::istringstream err(tallyd.stderr_text());
  for (std::string line; std::getline(err, line);) {
    if (line.size() > 20 && line.find("http: Accept error: ") == 20)
      lines.push_back(line.substr(20));
  }
  return lines;
}

std::vector<std::string> wait_accept_errors(Child& tallyd, std::size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000 && (lines = accept_errors(tallyd)).size() < count; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return lines;
}

std::vector<std::unique_ptr<RawClient>> open_connections(int count) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<RawClient>(port, 5s));
  return clients;
}

TEST_F(Faults, OutOfDescriptorsBacksOffWithoutSpinningAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build also checks virtual calls, and that check probes memory through
  // a pipe: with no descriptor free it reports faults that are not there and aborts.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  WorkDir dir;
  dir.create_db(schema_text());
  auto tallyd = start_tallyd(dir, 64);
  ASSERT_TRUE(tallyd);
  const std::string failure =
      "http: Accept error: accept tcp 127.0.0.1:8080: accept: too many open files; retrying in ";
  const char* waits[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};

  auto clients = open_connections(100);  // the kernel queues those tallyd cannot take
  auto first = wait_accept_errors(*tallyd, 1);
  ASSERT_FALSE(first.empty()) << tallyd->stderr_text();
  const long cpu_before = cpu_ticks(tallyd->pid());
  const auto wall_before = Clock::now();
  auto lines = wait_accept_errors(*tallyd, 7);
  const long cpu = cpu_ticks(tallyd->pid()) - cpu_before;
  const auto wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wall_before);
  ASSERT_GE(lines.size(), 7u) << tallyd->stderr_text();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i], failure + waits[std::min<std::size_t>(i, std::size(waits) - 1)]);
  }
  // Waiting between attempts, not spinning: a busy loop would burn the whole interval.
  const long wall_ticks = wall.count() * sysconf(_SC_CLK_TCK) / 1000;
  RecordProperty("backoff_cpu_ticks", static_cast<int>(cpu));
  RecordProperty("backoff_wall_ms", static_cast<int>(wall.count()));
  EXPECT_LE(cpu, wall_ticks / 4 + 2) << cpu << " ticks of CPU in " << wall.count() << " ms";

  clients.clear();
  std::string served;
  for (int i = 0; i < 20 && served.empty(); ++i) {
    served = round_trip(port, get("/getTasks"), 2s);
  }
  EXPECT_EQ(served, ok_reply("{\n    \"tasks\": null\n}"));

  // A successful accept resets the wait.
  const std::size_t seen = accept_errors(*tallyd).size();
  clients = open_connections(100);
  auto again = wait_accept_errors(*tallyd, seen + 1);
  ASSERT_GT(again.size(), seen) << tallyd->stderr_text();
  EXPECT_EQ(again[seen], failure + "5ms");
  clients.clear();
}

}  // namespace
}  // namespace tally::testing
