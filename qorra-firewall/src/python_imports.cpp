#include "qorra_firewall/python_imports.hpp"

#include "text.hpp"

namespace qorra_firewall {

namespace {

// `piece` trimmed, cut before its first " as ", trimmed again.
std::string_view without_alias(std::string_view piece) {
  piece = text::trim(piece);
  const std::size_t as = piece.find(" as ");
  if (as != std::string_view::npos) piece = text::trim(piece.substr(0, as));
  return piece;
}

template <class F>
void for_each_piece(std::string_view list, F&& f) {
  for (;;) {
    const std::size_t comma = list.find(',');
    f(list.substr(0, comma));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<std::string> split_import_names(std::string_view names_text) {
  std::vector<std::string> names;
  for_each_piece(names_text, [&](std::string_view piece) {
    const std::string_view name = without_alias(piece);
    if (!name.empty()) names.emplace_back(name);
  });
  return names;
}

std::vector<PythonImport> extract_python_imports(std::string_view source) {
  std::vector<PythonImport> found;
  // The interpreter skips one leading UTF-8 byte-order mark; so must we, or an
  // import on a marked first line would run unchecked.
  if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
  std::uint32_t line_number = 0;
  while (!source.empty()) {
    const std::size_t nl = source.find('\n');
    std::string_view raw = source.substr(0, nl);
    source = nl == std::string_view::npos ? std::string_view() : source.substr(nl + 1);
    ++line_number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    // Cheap rejection before trimming: most lines start with neither keyword.
    const std::string_view line = text::trim(raw);
    if (line.size() < 5) continue;
    const char first = line.front();
    if (first != 'i' && first != 'f') continue;

    if (line.starts_with("import ")) {
      const std::string_view rest = text::trim(line.substr(7));
      for_each_piece(rest, [&](std::string_view piece) {
        const std::string_view module = without_alias(piece);
        if (module.empty()) return;
        found.push_back(PythonImport{std::string(module), {}, std::string(line), line_number, false});
      });
    } else if (line.starts_with("from ")) {
      const std::string_view rest = text::trim(line.substr(5));
      const std::size_t kw = rest.find(" import ");
      if (kw == std::string_view::npos) continue;
      const std::string_view module = text::trim(rest.substr(0, kw));
      std::string_view names = text::trim(rest.substr(kw + 8));
      while (!names.empty() && names.front() == '(') names.remove_prefix(1);
      while (!names.empty() && names.back() == ')') names.remove_suffix(1);
      while (!names.empty() && names.back() == ',') names.remove_suffix(1);
      found.push_back(PythonImport{std::string(module), split_import_names(names), std::string(line), line_number, true});
    }
  }
  return found;
}

}  // namespace qorra_firewall
