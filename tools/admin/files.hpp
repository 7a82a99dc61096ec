#pragma once
// Database files as the service meets them: who owns them, whether this process may
// replace them without taking them from the service, and new files made beside them.
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "admin/sqlite.hpp"

namespace tally::admin {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission bits only
  bool regular = false;
  bool directory = false;
};

// What stat(2) says of path; nothing when there is no such file.
std::optional<FileIdentity> identify(const std::string& path);

// True when both paths name one existing file (through links or another spelling).
bool same_file(const std::string& a, const std::string& b);

// "owner svc, group svc, mode 0644".
std::string describe_owner(const FileIdentity& file);
// "alice (uid 1000)": the user this process runs as.
std::string running_user();
// The user name of uid, or its number when it has none.
std::string user_name(uid_t uid);

// The directory that holds path ("." for a bare name).
std::string directory_of(const std::string& path);

// Creates the directories above path. Fails naming the directory.
Result<void> make_parent_directories(const std::string& path);

// Fails, saying who may, unless this process may write path and create and remove files
// in its directory (SQLite's journal goes there).
Result<void> require_writable(const std::string& path, const FileIdentity& file);

// A new file beside target, removed again unless moved into place. It gets the owner,
// group and mode given (those of the file it replaces), so that the service that owns
// the old file can open the new one.
class TempFile {
 public:
  struct Like {
    std::optional<uid_t> uid;  // nothing: this process's user and group
    gid_t gid = 0;
    mode_t mode = 0644;
  };
  // Fails, removing what it made, when the file cannot be made or given that owner.
  static Result<TempFile> beside(const std::string& target, const Like& like);
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  const std::string& path() const { return path_; }

  // Syncs the file, renames it to target and syncs the directory, so that the new name
  // survives a power loss.
  Result<void> move_to(const std::string& target);

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace tally::admin
