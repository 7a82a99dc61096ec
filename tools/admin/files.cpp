/*
 * Answers who owns a file and whether this process may change it, and replaces a file in one step.
 * The identity that identify reads is what same_file compares and what describe_owner and
 * require_writable put into words. A replacement starts with TempFile::beside, is filled through
 * its path and ends with move_to; if it never gets that far, the destructor removes it. Failures
 * carry errno's reason, so it must be read before another call changes it.
 */
#include "admin/files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/errno_text.hpp"

namespace tally::admin {
namespace {

namespace fs = std::filesystem;

std::string last_error() { return tally::errno_text(errno); }

std::string group_name(gid_t gid) {
  const group* g = ::getgrgid(gid);
  return g ? std::string(g->gr_name) : std::to_string(gid);
}

Result<void> fsync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Failed("cannot open " + path + ": " + last_error());
  const bool synced = ::fsync(fd) == 0;
  // Taken before close, which may set errno itself.
  const std::string reason = synced ? "" : last_error();
  ::close(fd);
  if (!synced) return Failed("cannot sync " + path + ": " + reason);
  return {};
}

// AT_EACCESS asks for the effective user and group, the ones that open goes by; without it the
// real ones would be checked.
bool may_write(const std::string& path, int how) {
  return ::faccessat(AT_FDCWD, path.c_str(), how, AT_EACCESS) == 0;
}

}  // namespace

std::optional<FileIdentity> identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev,          st.st_ino,           st.st_uid,          st.st_gid,
                      st.st_mode & 07777, S_ISREG(st.st_mode), S_ISDIR(st.st_mode)};
}

// An inode number is unique only within its device, so both must agree. A path that cannot be
// examined equals nothing, not even itself.
bool same_file(const std::string& a, const std::string& b) {
  const auto x = identify(a);
  const auto y = identify(b);
  return x && y && x->device == y->device && x->inode == y->inode;
}

std::string user_name(uid_t uid) {
  const passwd* p = ::getpwuid(uid);
  return p ? std::string(p->pw_name) : std::to_string(uid);
}

std::string describe_owner(const FileIdentity& file) {
  // Room for four octal digits and the closing zero byte: identify keeps at most 07777, and 0644
  // prints as "0644".
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.mode));
  return "owner " + user_name(file.uid) + ", group " + group_name(file.gid) + ", mode " + mode;
}

std::string running_user() {
  const uid_t uid = ::geteuid();
  return user_name(uid) + " (uid " + std::to_string(uid) + ")";
}

std::string directory_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

Result<void> make_parent_directories(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Failed("cannot create " + parent.string() + ": " + ec.message());
  return {};
}

Result<void> require_writable(const std::string& path, const FileIdentity& file) {
  const std::string directory = directory_of(path);
  const char* what = nullptr;
  if (!may_write(path, R_OK | W_OK)) {
    what = "write it";
  } else if (!may_write(directory, W_OK | X_OK)) {
    // Making and removing names in a directory takes both write and search permission on it.
    what = "create files in its directory";
  } else {
    return {};
  }
  return Failed(running_user() + " may not " + what + " (" + path + ": " + describe_owner(file) +
                "); nothing was changed; run tally-admin as " + user_name(file.uid) +
                " or as root");
}

Result<TempFile> TempFile::beside(const std::string& target, const Like& like) {
  // For "data/t.db" the pattern is "data/.t.db.tmp-XXXXXX", and mkstemp writes the name it chose
  // over the X's. The file sits in the target's directory because rename cannot cross file
  // systems.
  std::string pattern =
      directory_of(target) + "/." + fs::path(target).filename().string() + ".tmp-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0)
    return Failed("cannot create a file in " + directory_of(target) + ": " + last_error());
  // Owned from here on, so that both failures below remove the file when they return.
  TempFile file(std::move(pattern));
  std::string failure;
  // The owner changes only when it differs from this process's own. The mode comes after it, since
  // fchown may clear the set-user-ID and set-group-ID bits; until then the file keeps mkstemp's
  // 0600.
  if (like.uid && (*like.uid != ::geteuid() || like.gid != ::getegid()) &&
      ::fchown(fd, *like.uid, like.gid) != 0) {
    failure = "cannot give the new file the owner of " + target + " (" + user_name(*like.uid) +
              "): " + last_error() + "; nothing was changed; run tally-admin as " +
              user_name(*like.uid) + " or as root";
  } else if (::fchmod(fd, like.mode) != 0) {
    failure = "cannot set the mode of " + file.path_ + ": " + last_error();
  }
  ::close(fd);
  if (!failure.empty()) return Failed(failure);
  return file;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> TempFile::move_to(const std::string& target) {
  // The contents must be on disk before the rename, or a power loss could leave target naming an
  // incomplete file.
  if (auto synced = fsync_path(path_, O_RDONLY); !synced) return synced;
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return Failed("cannot rename " + path_ + " to " + target + ": " + last_error());
  }
  // The old name is gone, so the destructor has nothing to remove. If the directory sync below
  // fails, target has been replaced all the same.
  path_.clear();
  return fsync_path(directory_of(target), O_RDONLY | O_DIRECTORY);
}

}  // namespace tally::admin
