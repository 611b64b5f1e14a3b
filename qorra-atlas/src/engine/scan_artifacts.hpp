// What a scan keeps of the artifacts it built once their rows are written.
//
// The dependency analysis across files resolves dependency texts against
// every artifact of the scan, but needs only the names of most of them; the
// removal of stale rows needs each file's qualified names. So the scan keeps
// those names, file by file (one file's names stay separable from the
// others'), and whole copies only of the subjects: the artifacts the
// analysis may change (those with direct dependencies, and endpoints). The
// full records go to the writer and are dropped.
//
// Private to the engine. Owned by one scan, on its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_atlas/records.hpp"
#include "qorra_atlas/storage/repository.hpp"

namespace qorra_atlas {

class ScanArtifacts {
 public:
  // Starts the next parsed file (relative path text).
  void begin_file(std::string path);
  // Records one artifact of the file begun last, in build order.
  void add(const Artifact& artifact);
  // Gives back the spare capacity of the file begun last.
  void end_file();

  std::size_t count() const { return count_; }
  // Whether any artifact recorded, parsed or stored, is one the analysis may change.
  bool has_subjects() const { return !subjects_.empty() || !stored_subjects_.empty(); }
  // Whether a parsed file's subject shares its qualified name with another
  // artifact of that file (its row is not its own, or not its alone).
  bool file_shares_subject_name(std::size_t first_subject) const;
  std::size_t subject_count() const { return subjects_.size(); }

  // What the analysis needs of the files a rescan keeps without parsing
  // them (none of which is a file recorded above): each one's subjects as
  // stored, then the artifacts named by a dependency text (dependency_symbols).
  void add_stored_subject(Artifact stored);
  void add_stored_name(std::string_view symbol_name, std::string_view qualified_name, std::string_view module_path);
  // The symbol names a dependency text of any subject can resolve to.
  std::vector<std::string> dependency_symbols() const;
  // The qualified names of the parsed artifacts whose symbol is one of `symbols`.
  std::vector<std::string> parsed_names_with_symbol(const std::vector<std::string>& symbols) const;

  // Runs the dependency analysis over every artifact recorded and the calls
  // of HTTPException; returns the changed subjects whose row is theirs (the
  // last artifact of a qualified name is the one stored), in build order,
  // then the stored subjects whose analysed columns now differ from their rows.
  // Call once, after the last file.
  std::vector<Artifact> analyze(const std::vector<CallEdge>& exception_calls);

  // The qualified names each file keeps, for the files `wanted` accepts
  // (by relative path text), in build order.
  std::vector<storage::FileArtifacts> kept_names(const std::function<bool(const std::string&)>& wanted) const;

 private:
  struct File {
    std::string path;
    std::string module;  // every artifact of one file has the file's module path
    std::string texts;   // qualified name, then symbol name, of each artifact, back to back
    std::vector<std::uint32_t> ends;  // two per artifact: where each of its texts ends

    std::size_t size() const { return ends.size() / 2; }
    std::string_view qualified_name(std::size_t i) const { return text(2 * i); }
    std::string_view symbol_name(std::size_t i) const { return text(2 * i + 1); }
    std::string_view text(std::size_t k) const {
      const std::uint32_t begin = k == 0 ? 0 : ends[k - 1];
      return std::string_view(texts).substr(begin, ends[k] - begin);
    }
  };
  struct Subject {
    std::size_t position;  // among all artifacts recorded
    Artifact artifact;
  };

  struct StoredName {
    std::string symbol_name;
    std::string qualified_name;
    std::string module_path;
  };

  std::vector<File> files_;
  std::vector<Subject> subjects_;
  std::size_t count_ = 0;
  std::vector<Artifact> stored_subjects_;  // as their rows hold them
  std::vector<StoredName> stored_names_;
};

// Gives `artifacts` what the analysis needs of the files a rescan keeps
// without parsing them (`kept` says which, by relative path text): the
// subjects stored for `subject_files`, the kept artifacts a dependency text
// can name, and (appended to `exception_calls`) the kept files' calls of
// HTTPException made by an artifact a dependency text can name. Call after
// every parsed file is recorded, inside the scan's transaction.
qorra_core::AtlasResult<void> load_kept_analysis_inputs(storage::Repository& repository, ScanArtifacts& artifacts,
                                                        const std::vector<std::string>& subject_files,
                                                        const std::function<bool(const std::string&)>& kept,
                                                        std::vector<CallEdge>& exception_calls);

}  // namespace qorra_atlas
