// Helpers shared by the storage tests: a temporary directory per test, raw
// SQL access beside the repository, and small record builders.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qorra_atlas/records.hpp"
#include "qorra_atlas/storage/repository.hpp"
#include "qorra_atlas/storage/sqlite.hpp"

namespace storage_test {

namespace fs = std::filesystem;
using namespace qorra_atlas;
using namespace qorra_atlas::storage;

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("qorra_storage_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    fs::create_directories(dir_);
    db_path_ = dir_ / "atlas.sqlite";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Repository open_repo() {
    auto repo = Repository::open(db_path_);
    // Throwing ends the test with a failure instead of touching an error value.
    if (!repo) throw std::runtime_error("open failed: " + repo.error().to_string());
    return std::move(*repo);
  }

  // A second, plain connection on the same file, for setting up and checking rows.
  Connection raw() {
    auto conn = Connection::open(db_path_.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!conn) throw std::runtime_error("raw open failed: " + conn.error().message);
    return std::move(*conn);
  }

  fs::path dir_;
  fs::path db_path_;
};

// What sits at a path, as lstat finds it (not following a link): whether
// it is still the same file, and its size.
struct FileId {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  bool operator==(const FileId&) const = default;
};

inline FileId file_id(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_ino, st.st_size};
}

inline void exec(Connection& conn, const std::string& sql) {
  auto done = conn.execute_batch(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// The rows of a query, every value as text ("NULL" for NULL).
inline std::vector<std::vector<std::string>> rows(Connection& conn, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().message;
    return out;
  }
  while (true) {
    auto row = stmt->step();
    if (!row) {
      ADD_FAILURE() << sql << ": " << row.error().message;
      return out;
    }
    if (!*row) break;
    std::vector<std::string> values;
    for (int i = 0; i < stmt->column_count(); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt->handle(), i);
      values.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    out.push_back(std::move(values));
  }
  return out;
}

inline std::string scalar(Connection& conn, const std::string& sql) {
  auto r = rows(conn, sql);
  return r.empty() || r[0].empty() ? std::string("<no row>") : r[0][0];
}

inline std::string integrity(Connection& conn) { return scalar(conn, "PRAGMA integrity_check"); }

inline Artifact artifact(std::string symbol, std::string qualified, std::string file = "app/m.py",
                         std::int64_t line = 1, ArtifactKind kind = ArtifactKind::Function) {
  Artifact a;
  a.symbol_name = std::move(symbol);
  a.qualified_name = std::move(qualified);
  a.kind = kind;
  a.file_path = std::move(file);
  a.module_path = "app.m";
  a.line_start = line;
  a.line_end = line + 2;
  return a;
}

inline CallEdge call(std::string caller, std::string callee, std::int64_t line,
                     std::string file = "app/m.py") {
  return CallEdge{std::move(caller), std::move(callee), std::move(file), line, CallType::Direct};
}

inline ImportEdge import_edge(std::string source, std::string target, std::string name,
                              std::int64_t line) {
  return ImportEdge{std::move(source), std::move(target), std::move(name), ImportType::From,
                    line, std::nullopt, false};
}

}  // namespace storage_test
