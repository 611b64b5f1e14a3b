// The scan's record of its artifacts must let the dependency analysis and
// the stale-row removal come out as they do over the whole artifact list.
#include <random>

#include <gtest/gtest.h>

#include "qorra_atlas/parser/fastapi_dependencies.hpp"
#include "scan_artifacts.hpp"

namespace qorra_atlas {
namespace {

using Texts = std::vector<std::string>;

struct FileOfArtifacts {
  std::string path;
  std::vector<Artifact> artifacts;
};

// Random files of one scan: shared symbol names across modules, qualified
// names that repeat (within a file and across files), dependencies given
// bare, dotted or as Name(...) texts, endpoints with and without security.
std::vector<FileOfArtifacts> random_scan(std::mt19937& rng) {
  const std::string modules[] = {"app.api", "app.deps", "lib.auth"};
  const std::string symbols[] = {"get_user", "get_db", "check", "route", "Model"};
  auto pick = [&](auto& list) -> const std::string& { return list[rng() % std::size(list)]; };
  std::vector<FileOfArtifacts> files;
  const int file_count = 1 + static_cast<int>(rng() % 5);
  for (int f = 0; f < file_count; ++f) {
    const std::string module = pick(modules);
    FileOfArtifacts file{module + ".py", {}};
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      Artifact a;
      a.symbol_name = pick(symbols);
      a.qualified_name = module + "." + a.symbol_name;
      a.module_path = module;
      a.kind = rng() % 3 == 0 ? ArtifactKind::Endpoint : ArtifactKind::Function;
      a.tags = {"t" + std::to_string(rng() % 3)};
      for (int d = static_cast<int>(rng() % 3); d > 0; --d) {
        switch (rng() % 3) {
          case 0: a.direct_dependencies.push_back(pick(symbols)); break;
          case 1: a.direct_dependencies.push_back(pick(modules) + "." + pick(symbols)); break;
          default: a.direct_dependencies.push_back("Name(id='" + pick(symbols) + "', ctx=Load())");
        }
      }
      if (a.kind == ArtifactKind::Endpoint && rng() % 4 == 0) a.security_dependencies = {"get_user"};
      file.artifacts.push_back(std::move(a));
    }
    files.push_back(std::move(file));
  }
  return files;
}

TEST(ScanArtifacts, AnalysisAndKeptNamesMatchTheWholeList) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 400; ++round) {
    const auto files = random_scan(rng);
    std::vector<CallEdge> calls;
    if (rng() % 2 == 0) calls.push_back({"app.deps.check", "HTTPException", "app/deps.py", 1, {}});

    // The reference: every artifact kept whole, analysed, and the last of
    // each qualified name rewritten when it has dependencies or is an endpoint.
    std::vector<Artifact> whole;
    for (const auto& file : files) whole.insert(whole.end(), file.artifacts.begin(), file.artifacts.end());
    parser::analyze_fastapi_dependencies(whole, calls);
    std::vector<Artifact> expected;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      const Artifact& a = whole[i];
      if (a.direct_dependencies.empty() && a.kind != ArtifactKind::Endpoint) continue;
      bool last = true;
      for (std::size_t j = i + 1; j < whole.size(); ++j) last = last && whole[j].qualified_name != a.qualified_name;
      if (last) expected.push_back(a);
    }

    ScanArtifacts record;
    for (const auto& file : files) {
      record.begin_file(file.path);
      for (const Artifact& a : file.artifacts) record.add(a);
      record.end_file();
    }
    EXPECT_EQ(record.count(), whole.size());
    ASSERT_EQ(record.analyze(calls), expected) << "round " << round;

    const auto kept = record.kept_names([](const std::string& path) { return path != "lib.auth.py"; });
    std::size_t at = 0;
    for (const auto& file : files) {
      if (file.path == "lib.auth.py") continue;
      ASSERT_LT(at, kept.size());
      EXPECT_EQ(kept[at].file, file.path);
      Texts names;
      for (const Artifact& a : file.artifacts) names.push_back(a.qualified_name);
      EXPECT_EQ(kept[at].names, names);
      ++at;
    }
    EXPECT_EQ(at, kept.size());
  }
}

}  // namespace
}  // namespace qorra_atlas
