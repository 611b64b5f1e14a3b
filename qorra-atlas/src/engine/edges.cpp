/*
 * Turns one Python file's parsed imports and calls into edge records. A module name comes from a
 * relative path by dropping ".py" and turning separators into dots. build_module_map maps each
 * such name back to its file, and build_import_edges looks targets up there, guessing a path when
 * the name is no known file. Relative imports are first resolved against the importing file's own
 * module name.
 */
#include "qorra_atlas/edges.hpp"

#include <algorithm>

#include "qorra_atlas/atlas.hpp"

namespace qorra_atlas {
namespace fs = std::filesystem;

std::string module_name_of(std::string_view relative_path) {
  while (relative_path.ends_with(".py")) relative_path.remove_suffix(3);
  std::string name(relative_path);
  std::replace(name.begin(), name.end(), '/', '.');
  std::replace(name.begin(), name.end(), '\\', '.');
  return name;
}

ModuleMap build_module_map(std::span<const fs::path> files, const fs::path& root) {
  ModuleMap map;
  map.reserve(files.size());
  for (const auto& file : files) {
    std::string rel = relative_path_text(root, file);
    // Two files can give one name ("a/b.py" and "a.b.py" both give "a.b"); the later file in
    // `files` wins.
    map.insert_or_assign(module_name_of(rel), std::move(rel));
  }
  return map;
}

namespace {

std::string dotted_to_path(std::string_view dotted) {
  std::string path(dotted);
  std::replace(path.begin(), path.end(), '.', '/');
  path += ".py";
  return path;
}

std::string resolve_module(const std::string& file_module, const parser::ParsedImport& imp) {
  if (!imp.is_relative) return imp.module;
  std::vector<std::string_view> parts;
  std::string_view rest = file_module;
  while (true) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A negative level counts as 0. Example: in "pkg.sub.mod", level 1 with module "x" keeps two
  // parts and gives "pkg.sub.x"; level 2 with no module gives "pkg".
  const auto level = static_cast<std::size_t>(std::max<std::int64_t>(imp.level, 0));
  // With nothing left to keep, the module text is returned unresolved.
  if (level >= parts.size()) return imp.module;
  std::string base;
  for (std::size_t i = 0; i < parts.size() - level; ++i) {
    if (i) base += '.';
    base += parts[i];
  }
  if (imp.module.empty()) return base;
  return base + "." + imp.module;
}

}  // namespace

void build_import_edges(const std::string& relative_path, std::span<const parser::ParsedImport> imports,
                        const ModuleMap& modules, std::vector<ImportEdge>& out) {
  const std::string file_module = module_name_of(relative_path);
  for (const auto& imp : imports) {
    const std::string resolved = resolve_module(file_module, imp);
    ImportType type = ImportType::Module;
    if (imp.is_wildcard) {
      type = ImportType::Wildcard;
    } else if (imp.is_relative) {
      type = ImportType::Relative;
    } else if (!imp.names.empty()) {
      type = ImportType::From;
    }
    const auto add = [&](std::string import_name, std::string target) {
      ImportEdge edge;
      edge.source_file = relative_path;
      edge.target_file = std::move(target);
      edge.import_name = std::move(import_name);
      edge.import_type = type;
      edge.line_number = imp.line;
      edge.alias = imp.alias;
      edge.is_wildcard = imp.is_wildcard;
      out.push_back(std::move(edge));
    };
    // A whole-module import gives one edge, to the mapped file or a guessed path.
    if (imp.names.empty()) {
      const auto it = modules.find(resolved);
      add(resolved, it != modules.end() ? it->second : dotted_to_path(resolved));
      continue;
    }
    for (const auto& name : imp.names) {
      std::string import_name = resolved.empty() ? name : resolved + "." + name;
      std::string target;
      // Each name is tried as a submodule, then as a member of the module itself: "from pkg import
      // util" targets pkg/util.py if it is known, else pkg.py.
      if (auto it = modules.find(import_name); it != modules.end()) {
        target = it->second;
      } else if (auto mod = modules.find(resolved); mod != modules.end()) {
        target = mod->second;
      } else {
        target = dotted_to_path(import_name);
      }
      add(std::move(import_name), std::move(target));
    }
  }
}

void build_call_edges(const std::string& relative_path, std::span<const parser::ParsedCall> calls,
                      std::vector<CallEdge>& out) {
  const std::string file_module = module_name_of(relative_path);
  for (const auto& call : calls) {
    CallEdge edge;
    // An empty caller is module-level code and is named by the module alone.
    edge.caller_qualified_name = call.caller.empty() ? file_module : file_module + "." + call.caller;
    edge.callee_qualified_name = call.callee;
    edge.caller_file = relative_path;
    edge.line_number = call.line;
    // An awaited call counts as Async even when it is an attribute call.
    edge.call_type = call.in_await ? CallType::Async : call.is_attribute ? CallType::Method : CallType::Direct;
    out.push_back(std::move(edge));
  }
}

}  // namespace qorra_atlas
