#pragma once
// Files for tests: temporary directories, the working directory tallyd and tally-admin
// expect, whole-file reads, and the files of the source tree (the schema above all).
#include <filesystem>
#include <string>
#include <string_view>

namespace tally::testing {

// A new directory under the system's temporary directory, named tally-test-XXXXXX.
// Throws std::runtime_error when none can be made.
std::string make_temp_dir();

// A temporary directory, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir() : path_(make_temp_dir()) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A temporary working directory as the binaries expect it: an empty ./database, where
// the data file is database/data.db. Removed with the object.
class WorkDir {
 public:
  WorkDir();
  // With database/data.db made from sql ("" leaves an empty file).
  explicit WorkDir(std::string_view sql) : WorkDir() { create_db(sql); }
  const std::string& path() const { return dir_.path(); }
  std::string db_dir() const { return path() + "/database"; }
  std::string db_path() const { return path() + "/database/data.db"; }
  // Runs sql on database/data.db, creating the file first; a test failure when it fails.
  // "" leaves an empty file.
  void create_db(std::string_view sql) const;

 private:
  TempDir dir_;
};

// The whole file at path; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A file of the source tree by its path from the top ("db/schema.sql").
std::filesystem::path source_path(std::string_view relative);

// The schema every database of the service starts with: db/schema.sql as it stands.
std::string schema_text();

}  // namespace tally::testing
