/*
 * Makes and removes the directories tests work in, and reads whole files from them or from the
 * source tree. WorkDir builds on TempDir, whose destructor removes everything, the database
 * included.
 */
#include "support/files.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_db.hpp"

namespace tally::testing {

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tally-test-XXXXXX").string();
  // mkdtemp overwrites the X's in pattern's own buffer, so pattern then holds the real name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failed removal there instead of throwing from a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

WorkDir::WorkDir() { std::filesystem::create_directory(db_dir()); }

void WorkDir::create_db(std::string_view sql) const { TestDb(db_path()).exec(sql); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path source_path(std::string_view relative) {
  return std::filesystem::path(TALLY_SOURCE_DIR) / relative;
}

std::string schema_text() { return read_file(source_path("db/schema.sql")); }

}  // namespace tally::testing
