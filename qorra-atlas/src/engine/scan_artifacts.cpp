#include "scan_artifacts.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "qorra_atlas/parser/fastapi_dependencies.hpp"

namespace qorra_atlas {

void ScanArtifacts::begin_file(std::string path) { files_.push_back(File{std::move(path), {}, {}, {}}); }

void ScanArtifacts::add(const Artifact& artifact) {
  File& f = files_.back();
  if (f.ends.empty()) f.module = artifact.module_path;
  f.texts.append(artifact.qualified_name);
  f.ends.push_back(static_cast<std::uint32_t>(f.texts.size()));
  f.texts.append(artifact.symbol_name);
  f.ends.push_back(static_cast<std::uint32_t>(f.texts.size()));
  if (!artifact.direct_dependencies.empty() || artifact.kind == ArtifactKind::Endpoint) {
    subjects_.push_back(Subject{count_, artifact});
  }
  ++count_;
}

void ScanArtifacts::end_file() {
  files_.back().texts.shrink_to_fit();
  files_.back().ends.shrink_to_fit();
}

std::vector<Artifact> ScanArtifacts::analyze(const std::vector<CallEdge>& exception_calls) {
  if (subjects_.empty()) return {};
  // Dependency texts resolve against every artifact recorded; without any
  // dependency text there is nothing to resolve.
  parser::DependencyIndex index;
  if (std::ranges::any_of(subjects_, [](const Subject& s) { return !s.artifact.direct_dependencies.empty(); })) {
    const std::vector<std::string> none;
    std::size_t position = 0;
    auto subject = subjects_.begin();
    for (const File& file : files_) {
      for (std::size_t k = 0; k < file.size(); ++k, ++position) {
        const std::vector<std::string>* dependencies = &none;
        if (subject != subjects_.end() && subject->position == position) {
          dependencies = &subject->artifact.direct_dependencies;
          ++subject;
        }
        index.add(file.symbol_name(k), file.qualified_name(k), file.module, *dependencies);
      }
    }
    index.finish();
  }
  std::vector<Artifact*> changed;
  changed.reserve(subjects_.size());
  for (Subject& s : subjects_) changed.push_back(&s.artifact);
  parser::analyze_fastapi_dependencies(index, changed, exception_calls);

  // Which subjects own their row, decided before any is moved (the map views their names).
  std::vector<bool> owns_row;
  {
    std::unordered_map<std::string_view, std::size_t> last;  // a subject's name -> its last position
    for (const Subject& s : subjects_) last.emplace(s.artifact.qualified_name, 0);
    std::size_t position = 0;
    for (const File& file : files_) {
      for (std::size_t k = 0; k < file.size(); ++k, ++position) {
        if (auto it = last.find(file.qualified_name(k)); it != last.end()) it->second = position;
      }
    }
    owns_row.reserve(subjects_.size());
    for (const Subject& s : subjects_) owns_row.push_back(last[s.artifact.qualified_name] == s.position);
  }
  std::vector<Artifact> out;
  for (std::size_t i = 0; i < subjects_.size(); ++i) {
    if (owns_row[i]) out.push_back(std::move(subjects_[i].artifact));
  }
  subjects_.clear();
  return out;
}

std::vector<storage::FileArtifacts> ScanArtifacts::kept_names(
    const std::function<bool(const std::string&)>& wanted) const {
  std::vector<storage::FileArtifacts> out;
  for (const File& file : files_) {
    if (!wanted(file.path)) continue;
    storage::FileArtifacts entry{file.path, {}};
    entry.names.reserve(file.size());
    for (std::size_t k = 0; k < file.size(); ++k) entry.names.emplace_back(file.qualified_name(k));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace qorra_atlas
