// What a scan keeps of every artifact it built once the artifact's row is
// written: its qualified and symbol names, file by file. The dependency
// analysis across files and the removal of stale rows need no more; the
// full records go to the writer and are dropped. Kept per file so that one
// file's names stay separable from the others'.
//
// Private to the engine. Owned by one scan on its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorra_atlas {

class ScanNames {
 public:
  struct File {
    std::string path;    // relative path text
    std::string module;  // module path of its artifacts
    std::string texts;   // qualified name, then symbol name, of each artifact, back to back
    std::vector<std::uint32_t> ends;  // two per artifact: where each of its texts ends in `texts`

    std::size_t size() const { return ends.size() / 2; }
    std::string_view qualified_name(std::size_t i) const { return text(2 * i); }
    std::string_view symbol_name(std::size_t i) const { return text(2 * i + 1); }

   private:
    std::string_view text(std::size_t k) const {
      const std::uint32_t begin = k == 0 ? 0 : ends[k - 1];
      return std::string_view(texts).substr(begin, ends[k] - begin);
    }
  };

  // Starts the next parsed file.
  void begin_file(std::string path, std::string module) {
    files_.push_back(File{std::move(path), std::move(module), {}, {}});
  }
  // Appends one artifact of the file begun last.
  void add(std::string_view qualified_name, std::string_view symbol_name) {
    File& f = files_.back();
    f.texts.append(qualified_name);
    f.ends.push_back(static_cast<std::uint32_t>(f.texts.size()));
    f.texts.append(symbol_name);
    f.ends.push_back(static_cast<std::uint32_t>(f.texts.size()));
  }
  // Gives back the spare capacity of the file begun last.
  void end_file() {
    files_.back().texts.shrink_to_fit();
    files_.back().ends.shrink_to_fit();
  }

  const std::vector<File>& files() const { return files_; }

 private:
  std::vector<File> files_;
};

}  // namespace qorra_atlas
