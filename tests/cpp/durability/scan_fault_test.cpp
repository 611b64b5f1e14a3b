// A scan on a failing disk: whichever write, sync, truncate or delete of the
// index, its log or its journal fails, the index stays intact and exactly as
// it was before the scan, or as the scan left it when the failure came after
// the commit's record reached the log.
#include <Python.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "faulty_vfs.hpp"
#include "qorra_atlas/atlas.hpp"

namespace durability_test {
namespace {

namespace fs = std::filesystem;

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!Py_IsInitialized()) Py_Initialize();
    install_faulty_vfs();
  }
};

[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Every row of every table but their times, in a stable order, and the integrity check's
// verdict. Opening the file also recovers it as any later reader would (a
// hot journal is rolled back).
struct Snapshot {
  std::string integrity;
  std::string rows;
};

Snapshot snapshot(const fs::path& db) {
  Snapshot out;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out.integrity = std::string("open failed: ") + sqlite3_errmsg(conn);
    sqlite3_close(conn);
    return out;
  }
  auto each_row = [&](const std::string& sql, auto&& on_row) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      out.integrity += std::string(" [") + sqlite3_errmsg(conn) + "]";
      return;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) on_row(stmt);
    sqlite3_finalize(stmt);
  };
  each_row("PRAGMA integrity_check", [&](sqlite3_stmt* s) {
    out.integrity += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  });
  std::vector<std::string> tables;
  each_row("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", [&](sqlite3_stmt* s) {
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  });
  std::ostringstream rows;
  for (const auto& table : tables) {
    rows << "== " << table << "\n";
    each_row("SELECT * FROM \"" + table + "\" ORDER BY rowid", [&](sqlite3_stmt* s) {
      bool file_summary = false;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        // Times differ between two scans that store the same rows; so does
        // whether a file's record holds its content's digest (taken when the
        // file changed about when the walk began).
        const std::string column = sqlite3_column_name(s, c);
        if (column.ends_with("_at") || column == "duration_ms") continue;
        if (table == "scan_files" && column == "content_hash") continue;
        const auto* text = sqlite3_column_text(s, c);
        std::string value = text ? reinterpret_cast<const char*>(text) : "NULL";
        // So does the summary of the walked files (it holds when the walk
        // began): only its file count is compared.
        if (file_summary) {
          std::istringstream fields(value);
          std::string version, start, count;
          fields >> version >> start >> count;
          value = "files " + count;
        }
        if (table == "metadata" && column == "key" && value == "scanned_files_summary") file_summary = true;
        rows << value << "|";
      }
      rows << "\n";
    });
  }
  out.rows = rows.str();
  sqlite3_close(conn);
  return out;
}

class ScanOnFailingDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    base_ = fs::temp_directory_path() / ("qorra_durability_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(++counter));
    fs::remove_all(base_);
    root_ = base_ / "project";
    write("app/__init__.py", "");
    write("app/models.py",
          "from pydantic import BaseModel\n\nclass User(BaseModel):\n    name: str\n\n\n"
          "def load_user(uid):\n    return User(name=str(uid))\n");
    write("app/api.py",
          "from fastapi import APIRouter, Depends\nfrom app.models import load_user\n\n"
          "router = APIRouter()\n\n\ndef current_user():\n    return load_user(1)\n\n\n"
          "@router.get('/me')\nasync def me(user=Depends(current_user)):\n    return user\n");
    write("app/util.py", "import os\n\n\ndef env(name):\n    return os.environ.get(name)\n");
    write("app/gone.py", "def soon_deleted():\n    return 0\n");
    db_ = root_ / ".qorra" / "atlas.sqlite";
  }
  void TearDown() override {
    disarm_faults();
    fs::remove_all(base_);
  }

  void write(const fs::path& rel, const std::string& text) { write_bytes(root_ / rel, text); }

  // The index file as a scan leaves it, and the project changed after it, so
  // the next scan adds, replaces and removes rows.
  void index_then_change_project() {
    {
      auto atlas = qorra_atlas::Atlas::create(root_);
      ASSERT_TRUE(atlas) << atlas.error().to_string();
      auto scanned = atlas->scan();
      ASSERT_TRUE(scanned) << scanned.error().to_string();
    }
    ASSERT_FALSE(fs::exists(fs::path(db_.native() + "-journal")));
    indexed_ = read_bytes(db_);
    write("app/util.py", "import os\nimport sys\n\n\ndef env(name, default=None):\n    return os.environ.get(name, default)\n");
    write("app/extra.py", "class Extra:\n    def run(self):\n        return print('x')\n");
    fs::remove(root_ / "app/gone.py");
  }

  // Puts the index back as it was before the scan under test.
  void restore_index() {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(db_.native() + suffix);
    write_bytes(db_, indexed_);
  }

  // One scan under the armed faults; true when it succeeded. The faults stay
  // armed until the index is closed: a disk that stays broken also fails
  // the rollback and the close.
  bool scan_under(std::uint64_t fail_at, FaultMode mode) {
    restore_index();
    auto atlas = qorra_atlas::Atlas::create(root_);
    EXPECT_TRUE(atlas) << atlas.error().to_string();
    if (!atlas) return false;
    arm_faults(fail_at, mode);
    const bool ok = atlas->scan().has_value();
    atlas = std::unexpected(qorra_core::AtlasError::stale("closed"));  // drops the Atlas, closing the index
    disarm_faults();
    EXPECT_FALSE(PyErr_Occurred());
    return ok;
  }

  fs::path base_;
  fs::path root_;
  fs::path db_;
  std::string indexed_;
};

TEST_F(ScanOnFailingDisk, EveryFailingChangeLeavesTheIndexIntactAndAsBefore) {
  index_then_change_project();
  if (HasFailure()) return;
  const Snapshot before = snapshot(db_);
  ASSERT_EQ(before.integrity, "ok");

  // A clean run counts the changes the scan makes to the index's files.
  ASSERT_TRUE(scan_under(0, FaultMode::Once));
  const std::uint64_t changes = counted_changes();
  const Snapshot after = snapshot(db_);
  ASSERT_EQ(after.integrity, "ok");
  ASSERT_NE(after.rows, before.rows);
  ASSERT_GT(changes, 3u);

  for (FaultMode mode : {FaultMode::Once, FaultMode::Lasting}) {
    for (std::uint64_t n = 1; n <= changes; ++n) {
      SCOPED_TRACE(testing::Message() << (mode == FaultMode::Once ? "once" : "lasting") << ", change " << n << " of "
                                      << changes);
      const bool ok = scan_under(n, mode);
      EXPECT_GT(injected_faults(), 0u);
      const Snapshot now = snapshot(db_);
      EXPECT_EQ(now.integrity, "ok");
      // A scan that reports failure changed nothing; one that absorbed the
      // fault (SQLite may retry or not need the failed call) is complete.
      // Once the commit's record is in the log, a later failure (syncing
      // it, or closing) may be reported while the commit stands: the next
      // reader then finds the index as the scan left it, and that is sound too.
      if (ok) {
        EXPECT_EQ(now.rows, after.rows);
      } else if (commit_record_written()) {
        EXPECT_TRUE(now.rows == before.rows || now.rows == after.rows) << now.rows;
      } else {
        EXPECT_EQ(now.rows, before.rows);
      }
      if (HasFailure()) return;
    }
  }

  // And the disk healed, the next scan completes as the clean one did.
  restore_index();
  {
    auto atlas = qorra_atlas::Atlas::create(root_);
    ASSERT_TRUE(atlas);
    ASSERT_TRUE(atlas->scan());
  }
  EXPECT_EQ(snapshot(db_).rows, after.rows);
}

}  // namespace
}  // namespace durability_test
