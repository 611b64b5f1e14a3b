// Writes 100,000 artifacts and 300,000 call edges to a file database through
// the repository's batch operations (one transaction each) and prints rows
// per second. Usage: storage_bench [directory] (default: the temp directory).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qorra_atlas/storage/repository.hpp"

namespace {

using namespace qorra_atlas;
using Clock = std::chrono::steady_clock;

constexpr int kArtifacts = 100'000;
constexpr int kCallEdges = 300'000;
// 100,000 artifacts at 20 per file make 5,000 files, spread over 50 packages by file % 50.
constexpr int kFunctionsPerFile = 20;

std::vector<Artifact> make_artifacts() {
  std::vector<Artifact> out;
  out.reserve(kArtifacts);
  for (int i = 0; i < kArtifacts; ++i) {
    // i = 45 gives file 2, so module app.pkg2.mod2, with line_start (45 % 20) * 12 + 1 = 61 and
    // line_end 71.
    int file = i / kFunctionsPerFile;
    Artifact a;
    a.symbol_name = "handler_" + std::to_string(i);
    a.module_path = "app.pkg" + std::to_string(file % 50) + ".mod" + std::to_string(file);
    a.qualified_name = a.module_path + "." + a.symbol_name;
    // Every seventh artifact (i % 7 == 0) is an endpoint, 14,286 in all, and only these get the
    // HTTP and dependency fields.
    a.kind = i % 7 == 0 ? ArtifactKind::Endpoint : ArtifactKind::Function;
    a.file_path = "app/pkg" + std::to_string(file % 50) + "/mod" + std::to_string(file) + ".py";
    a.signature = "def " + a.symbol_name + "(request: Request, db: Session = Depends(get_db)) -> dict";
    // Even artifacts get a docstring with quotes and a newline, so the write handles text that
    // needs escaping.
    if (i % 2 == 0) a.docstring = "Handle one request and return the \"result\".\nSecond line.";
    a.feature = "pkg" + std::to_string(file % 50);
    a.tags = {"fastapi", "endpoint"};
    a.line_start = (i % kFunctionsPerFile) * 12 + 1;
    a.line_end = a.line_start + 10;
    if (a.kind == ArtifactKind::Endpoint) {
      a.http_method = "GET";
      a.route_path = "/items/" + std::to_string(i);
      a.direct_dependencies = {"get_db"};
      a.dependency_chain = {"get_db", "get_settings"};
      a.response_models = {"ItemOut"};
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Each artifact calls three others: the caller index is i / 3, which covers 0 to 99,999 once per
// three edges.
std::vector<CallEdge> make_call_edges(const std::vector<Artifact>& artifacts) {
  std::vector<CallEdge> out;
  out.reserve(kCallEdges);
  for (int i = 0; i < kCallEdges; ++i) {
    const Artifact& caller = artifacts[static_cast<std::size_t>(i / 3)];
    // The callee index is i * 7919 mod 100,000, taken in 64 bits because 299,999 * 7919 passes the
    // 32-bit limit. For example, i = 1 gives callee 7919.
    const Artifact& callee = artifacts[static_cast<std::size_t>((static_cast<std::int64_t>(i) * 7919) % kArtifacts)];
    // The call line falls 1 to 3 lines below the caller's start. Every fifth edge is a method
    // call.
    out.push_back(CallEdge{caller.qualified_name, callee.symbol_name,
                           caller.file_path.string(), caller.line_start + 1 + i % 3,
                           i % 5 == 0 ? CallType::Method : CallType::Direct});
  }
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  // The process id keeps concurrent runs on separate database files.
  fs::path db = dir / ("qorra_storage_bench_" + std::to_string(::getpid()) + ".sqlite");
  // Removes any leftover file, so the first upsert writes into a fresh database.
  fs::remove(db);

  auto artifacts = make_artifacts();
  auto edges = make_call_edges(artifacts);

  auto repo = storage::Repository::open(db);
  if (!repo) {
    std::fprintf(stderr, "%s\n", repo.error().to_string().c_str());
    return 1;
  }

  auto start = Clock::now();
  // Only the batch call is timed: the artifacts and edges are built before the clock starts.
  if (auto done = repo->upsert_artifacts(artifacts); !done) {
    std::fprintf(stderr, "%s\n", done.error().to_string().c_str());
    return 1;
  }
  double artifact_s = seconds_since(start);

  start = Clock::now();
  if (auto done = repo->store_call_edges(edges); !done) {
    std::fprintf(stderr, "%s\n", done.error().to_string().c_str());
    return 1;
  }
  double edge_s = seconds_since(start);

  // A second scan of the same project: every artifact takes the update path.
  start = Clock::now();
  // The same artifacts again, so the rows already exist.
  if (auto done = repo->upsert_artifacts(artifacts); !done) {
    std::fprintf(stderr, "%s\n", done.error().to_string().c_str());
    return 1;
  }
  double rescan_s = seconds_since(start);

  // Rows per second from one timed batch: 100,000 rows in 0.5 s prints 200000.
  std::printf("artifacts: %d rows in %.3f s = %.0f rows/s (target 150000)\n", kArtifacts,
              artifact_s, kArtifacts / artifact_s);
  std::printf("call edges: %d rows in %.3f s = %.0f rows/s (target 300000)\n", kCallEdges, edge_s,
              kCallEdges / edge_s);
  std::printf("artifacts again (update path): %d rows in %.3f s = %.0f rows/s\n", kArtifacts,
              rescan_s, kArtifacts / rescan_s);

  // Assigning an error destroys the Repository it held, which closes the database before the file
  // is removed.
  repo = std::unexpected(qorra_core::AtlasError::io_other("closed"));  // close before removing
  fs::remove(db);
  return 0;
}
