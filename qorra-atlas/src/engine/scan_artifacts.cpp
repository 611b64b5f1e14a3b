/*
 * Collects, per parsed file of a scan, each artifact's qualified and symbol names, and keeps those
 * with dependencies or that are endpoints as subjects together with their position in the scan.
 * Calls for each file go begin_file, then add per artifact, then end_file; the kept files' rows
 * come in through add_stored_subject and add_stored_name. analyze builds a dependency index over
 * all of these, runs the FastAPI dependency analysis, and returns only the artifacts whose rows
 * must be written again, consuming the subjects and stored inputs. kept_names then lists each
 * wanted file's names for the removal of stale rows.
 */
#include "scan_artifacts.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <unordered_map>
#include <utility>

#include "qorra_atlas/parser/fastapi_dependencies.hpp"

namespace qorra_atlas {

// add writes into files_.back(), so a file must be begun before its artifacts are added.
void ScanArtifacts::begin_file(std::string path) { files_.push_back(File{std::move(path), {}, {}, {}}); }

void ScanArtifacts::add(const Artifact& artifact) {
  File& f = files_.back();
  // The file's module comes from its first artifact only.
  if (f.ends.empty()) f.module = artifact.module_path;
  // Each artifact appends two texts, qualified name then symbol name, and records the offset after
  // each, so ends holds two entries per artifact.
  f.texts.append(artifact.qualified_name);
  f.ends.push_back(static_cast<std::uint32_t>(f.texts.size()));
  f.texts.append(artifact.symbol_name);
  f.ends.push_back(static_cast<std::uint32_t>(f.texts.size()));
  if (!artifact.direct_dependencies.empty() || artifact.kind == ArtifactKind::Endpoint) {
    // The position is count_, the artifact's index across every file of the scan; analyze finds
    // subjects by walking the files in the same order.
    subjects_.push_back(Subject{count_, artifact});
  }
  ++count_;
}

void ScanArtifacts::end_file() {
  files_.back().texts.shrink_to_fit();
  files_.back().ends.shrink_to_fit();
}

// first_subject is the subject count before this file, so only this file's subjects are checked.
// For example, a file defining two artifacts named app.get, one of them an endpoint, gives a count
// of 2 and returns true.
bool ScanArtifacts::file_shares_subject_name(std::size_t first_subject) const {
  if (first_subject >= subjects_.size()) return false;
  const File& file = files_.back();
  std::unordered_map<std::string_view, std::size_t> seen;
  for (std::size_t k = 0; k < file.size(); ++k) ++seen[file.qualified_name(k)];
  for (std::size_t i = first_subject; i < subjects_.size(); ++i) {
    if (seen[subjects_[i].artifact.qualified_name] > 1) return true;
  }
  return false;
}

void ScanArtifacts::add_stored_subject(Artifact stored) { stored_subjects_.push_back(std::move(stored)); }

void ScanArtifacts::add_stored_name(std::string_view symbol_name, std::string_view qualified_name,
                                    std::string_view module_path) {
  stored_names_.push_back(StoredName{std::string(symbol_name), std::string(qualified_name), std::string(module_path)});
}

// Returns the sorted, distinct last dotted segments of every subject's dependency texts, parsed or
// stored; for example, deps.get_user gives get_user.
std::vector<std::string> ScanArtifacts::dependency_symbols() const {
  std::set<std::string, std::less<>> out;
  auto add = [&](const std::vector<std::string>& dependencies) {
    for (const std::string& text : dependencies) {
      const std::string_view name = parser::normalize_dependency_name(text);
      // An exact qualified name ends with its symbol too.
      const std::size_t dot = name.rfind('.');
      out.emplace(dot == std::string_view::npos ? name : name.substr(dot + 1));
    }
  };
  for (const Subject& s : subjects_) add(s.artifact.direct_dependencies);
  for (const Artifact& a : stored_subjects_) add(a.direct_dependencies);
  return {out.begin(), out.end()};
}

// Matches are returned in walk order; a qualified name that is defined twice appears twice.
std::vector<std::string> ScanArtifacts::parsed_names_with_symbol(const std::vector<std::string>& symbols) const {
  const std::unordered_set<std::string_view> wanted(symbols.begin(), symbols.end());
  std::vector<std::string> out;
  for (const File& file : files_) {
    for (std::size_t k = 0; k < file.size(); ++k) {
      if (wanted.contains(file.symbol_name(k))) out.emplace_back(file.qualified_name(k));
    }
  }
  return out;
}

namespace {

// A stored subject as its file's parse built it: without the tags the
// analysis adds (no decorator makes a tag of these).
Artifact unanalysed(const Artifact& stored) {
  // Dropping the analysis tags lets analyze compare its result with the stored row and rewrite
  // only those that differ.
  Artifact a = stored;
  std::erase_if(a.tags, [](const std::string& tag) {
    return tag == "auth_enforced" || tag == "auth_security" || tag == "auth_http_exception" ||
           tag.starts_with("auth_enforced_by:");
  });
  return a;
}

}  // namespace

std::vector<Artifact> ScanArtifacts::analyze(const std::vector<CallEdge>& exception_calls) {
  if (!has_subjects()) return {};
  std::vector<Artifact> stored;
  stored.reserve(stored_subjects_.size());
  for (const Artifact& a : stored_subjects_) stored.push_back(unanalysed(a));
  // Dependency texts resolve against every artifact recorded; without any
  // dependency text there is nothing to resolve.
  parser::DependencyIndex index;
  const std::vector<std::string> none;
  const auto has_dependencies = [](const Artifact& a) { return !a.direct_dependencies.empty(); };
  // The index stays empty when no subject has a dependency text.
  if (std::ranges::any_of(subjects_, [&](const Subject& s) { return has_dependencies(s.artifact); }) ||
      std::ranges::any_of(stored, has_dependencies)) {
    // Subjects were pushed in increasing position order, so a single cursor advancing alongside
    // position pairs each one with its artifact.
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
    // The kept files' artifacts: names are unique across files (else the
    // scan parses everything), so where they enter changes no resolution.
    for (const StoredName& n : stored_names_) index.add(n.symbol_name, n.qualified_name, n.module_path, none);
    for (const Artifact& a : stored) index.add(a.symbol_name, a.qualified_name, a.module_path, a.direct_dependencies);
    index.finish();
  }
  std::vector<Artifact*> changed;
  changed.reserve(subjects_.size() + stored.size());
  for (Subject& s : subjects_) changed.push_back(&s.artifact);
  for (Artifact& a : stored) changed.push_back(&a);
  // The analysis changes the artifacts in place through these pointers.
  parser::analyze_fastapi_dependencies(index, changed, exception_calls);

  // Which subjects own their row, decided before any is moved (the map views their names).
  std::vector<bool> owns_row;
  {
    // Where a name is defined at several positions, the last one holds the row. For example,
    // positions 3 and 9 with the subject at 3 give 9, so that subject is not returned.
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
  // Subjects and stored inputs are cleared, so a second call returns nothing.
  subjects_.clear();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // A stored subject is returned only when the analysis changed it from its stored row, tags
    // included.
    if (stored[i] != stored_subjects_[i]) out.push_back(std::move(stored[i]));
  }
  stored_subjects_.clear();
  stored_names_.clear();
  return out;
}

// A path text met twice has one entry per file that carries it.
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
