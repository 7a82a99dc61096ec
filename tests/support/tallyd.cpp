#include "support/tallyd.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/loopback.hpp"

namespace tally::testing {

using namespace std::chrono_literals;

const std::string tallyd_program = TALLYD_PATH;
const std::string admin_program = TALLY_ADMIN_PATH;

ChildOptions tallyd_options(const std::string& dir, std::optional<std::string> mode) {
  ChildOptions options;
  options.program = tallyd_program;
  options.working_dir = dir;
  options.env["TALLY_MODE"] = std::move(mode);
  return options;
}

std::vector<std::string> fd_targets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor closed between the listing and this read adds an empty string instead of
    // throwing.
    std::error_code link_ec;
    targets.push_back(std::filesystem::read_symlink(entry.path(), link_ec).string());
  }
  return targets;
}

bool listens_on_port(pid_t pid) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);                    // the column titles
  // The address is printed as a native 32-bit word, hence reversed on a little-endian machine; the
  // port is plain hex, 0x1F90 = 8080.
  const std::string local = "0100007F:1F90";  // 127.0.0.1:8080 as the kernel writes it
  std::set<std::string> inodes;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // State 0A is LISTEN. The inode is wrapped as the descriptor links spell it, so the two
    // compare as strings.
    if (local_address == local && state == "0A") inodes.insert("socket:[" + inode + "]");
  }
  for (const std::string& target : fd_targets(pid)) {
    if (inodes.contains(target)) return true;
  }
  return false;
}

std::unique_ptr<Child> start_listening(const ChildOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!port_is_free(8080)) {
      std::this_thread::sleep_for(200ms);
      continue;
    }
    auto child = std::make_unique<Child>(options);
    // About 5 s per child (500 rounds of 10 ms); the deadline is checked only between children.
    for (int i = 0; i < 500; ++i) {
      if (listens_on_port(child->pid())) return child;
      if (child->wait_exit(0ms)) {
        // A child that could not bind because somebody took the port first is tried
        // again; one that ended with the port free failed on its own and would only
        // fail again.
        if (port_is_free(8080)) return nullptr;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  return nullptr;
}

}  // namespace tally::testing
