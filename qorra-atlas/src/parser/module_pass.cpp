// The module pass: file-wide FastAPI facts from the top-level statements,
// then one record per module-level function, class and constant and per
// method and class inside a class body, then the request models of routes.
#include <algorithm>

#include <fmt/format.h>

#include "qorra_atlas/parser/extract.hpp"

namespace qorra_atlas::parser {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

// Returns the attribute only when it is a Python list, so callers may use the unchecked
// PyList_GET_SIZE / PyList_GET_ITEM macros on any non-null result.
PyObject* list_or_null(SyntaxReader& r, PyObject* node, PyObject* name) {
  PyObject* v = r.attr(node, name);
  return v != nullptr && PyList_Check(v) ? v : nullptr;
}

// The first assignment target's `id` object, when readable as text.
PyObject* first_target_id(SyntaxReader& r, PyObject* assign) {
  PyObject* targets = list_or_null(r, assign, r.n().targets);
  // Only the first target is looked at: for `A = B = 1` this yields `A`, and a tuple target such
  // as `A, B = ...` has no `id`, so it yields null.
  if (targets == nullptr || PyList_GET_SIZE(targets) == 0) return nullptr;
  PyObject* id = r.attr(PyList_GET_ITEM(targets, 0), r.n().id);
  if (id == nullptr || !r.text_of(id)) return nullptr;
  return id;
}

// The text of the first `prefix=` keyword whose value is a string constant.
std::optional<std::string_view> prefix_keyword(SyntaxReader& r, PyObject* call, bool first_only) {
  // With `first_only` false the scan runs to the end, so the last matching keyword wins. A
  // `prefix=` whose value is not a readable string constant, such as `prefix=PREFIX`, is skipped
  // rather than ending the search.
  const auto& n = r.n();
  PyObject* keywords = list_or_null(r, call, n.keywords);
  if (keywords == nullptr) return std::nullopt;
  std::optional<std::string_view> found;
  const Py_ssize_t count = PyList_GET_SIZE(keywords);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* kw = PyList_GET_ITEM(keywords, i);
    auto arg = r.opt_str(kw, n.arg);
    if (!arg || *arg != "prefix") continue;
    PyObject* value = r.attr(kw, n.value);
    if (value == nullptr || r.kind(value) != NodeKind::Constant) continue;
    PyObject* constant = r.attr(value, n.value);
    if (constant == nullptr) continue;
    if (auto text = r.text_of(constant)) {
      found = text;
      if (first_only) break;
    }
  }
  return found;
}

// Matches the bare name or any dotted name whose last part is it. For example,
// `security.OAuth2PasswordBearer` matches, but `MyOAuth2PasswordBearer` does not, because the
// suffix must follow a dot.
bool is_oauth2_bearer(std::string_view dotted) {
  constexpr std::string_view kName = "OAuth2PasswordBearer";
  return dotted == kName || (dotted.size() > kName.size() && dotted.ends_with(".OAuth2PasswordBearer"));
}

// Pushes one Class record, then visits the class body with `scope` extended by the class name, so
// nested definitions carry a dotted scope. The Nest guard bounds recursion through nested classes
// and returns too_deep() once the limit is hit.
AtlasResult<void> visit_class(SyntaxReader& r, PyObject* node, std::vector<ParsedDefinition>& out, std::string& scope,
                              const ModuleTables& tables) {
  SyntaxReader::Nest nest(r);
  if (!nest) return std::unexpected(SyntaxReader::too_deep());
  const auto& n = r.n();
  ParsedDefinition def;
  def.kind = DefinitionKind::Class;
  def.scope = scope;
  if (auto read = read_name_and_lines(r, node, def); !read) return std::unexpected(std::move(read.error()));
  def.docstring = extract_docstring(r, node);
  auto decorators = extract_decorators(r, node);
  if (!decorators) return std::unexpected(std::move(decorators.error()));
  def.tags = std::move(decorators->tags);

  if (PyObject* bases = list_or_null(r, node, n.bases)) {
    const Py_ssize_t count = PyList_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* base = PyList_GET_ITEM(bases, i);
      // A base is recorded by its `id` or, for an attribute, only its last part, so
      // `pydantic.BaseModel` is stored as `BaseModel`. Subscripted bases such as `Generic[T]` are
      // dropped.
      auto text = r.opt_str(base, n.id);
      if (!text) text = r.opt_str(base, n.attr);
      if (text) def.bases.emplace_back(*text);
    }
  }

  // Only direct statements of the body are counted. `fields` counts annotated assignments, and
  // `validators` counts methods that carry at least one validator decorator.
  std::uint64_t fields = 0;
  std::uint64_t validators = 0;
  PyObject* body = list_or_null(r, node, n.body);
  if (body != nullptr) {
    const Py_ssize_t count = PyList_GET_SIZE(body);
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* stmt = PyList_GET_ITEM(body, i);
      const NodeKind k = r.kind(stmt);
      if (k == NodeKind::AnnAssign) {
        ++fields;
      } else if (k == NodeKind::FunctionDef || k == NodeKind::AsyncFunctionDef) {
        if (PyObject* decs = list_or_null(r, stmt, n.decorator_list)) {
          const Py_ssize_t dec_count = PyList_GET_SIZE(decs);
          for (Py_ssize_t d = 0; d < dec_count; ++d) {
            if (is_validator_decorator(r, PyList_GET_ITEM(decs, d))) {
              ++validators;
              // Stops at the first validator decorator, so a method with two of them still counts
              // once.
              break;
            }
          }
        }
      }
    }
  }
  def.field_count = fields;
  def.validator_count = validators;

  // Recognition goes only by the direct base name, so a class deriving from a user-defined
  // BaseModel subclass is not detected here.
  const bool pydantic_base = std::any_of(def.bases.begin(), def.bases.end(), [](const std::string& b) {
    return b == "BaseModel" || b == "BaseSettings" || b == "BaseConfig";
  });
  if (pydantic_base) def.tags.emplace_back("pydantic_model");
  // Checks the tag list rather than `pydantic_base`, so a pydantic_model tag from a decorator also
  // triggers the field and validator summaries.
  if (std::find(def.tags.begin(), def.tags.end(), "pydantic_model") != def.tags.end()) {
    auto f = summarize_pydantic_fields(r, node);
    if (!f) return std::unexpected(std::move(f.error()));
    def.pydantic_fields_summary = std::move(*f);
    auto v = summarize_pydantic_validators(r, node);
    if (!v) return std::unexpected(std::move(v.error()));
    def.pydantic_validators_summary = std::move(*v);
  }
  // Roles are derived after the pydantic_model tag is added, so that tag is reflected in them.
  def.roles = fastapi_roles_from_tags(def.tags);
  out.push_back(std::move(def));

  // A class without a readable body list keeps its record but contributes no nested definitions.
  if (body == nullptr) return {};
  const std::size_t outer = scope.size();
  if (!scope.empty()) scope.push_back('.');
  // `def` has been moved into `out`, so the name is read back from `out.back()`. For example,
  // scope `Outer` becomes `Outer.Inner`, and an empty scope becomes just `Inner`.
  scope.append(out.back().name);
  const Py_ssize_t count = PyList_GET_SIZE(body);
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Passing true for `in_class` makes class-level assignments yield no constants and marks
    // functions as methods for extract_function.
    if (auto ok = visit_statement(r, PyList_GET_ITEM(body, i), out, true, scope, tables); !ok) {
      // The caller's scope is restored on both the error path and the success path, so sibling
      // statements see the original scope.
      scope.resize(outer);
      return ok;
    }
  }
  scope.resize(outer);
  return {};
}

}  // namespace

// The name must be non-empty, and each ASCII character must be A–Z or `_`. Digits are therefore
// rejected, so `MAX_2` is false while `_` and `API_KEY` are true. A non-ASCII character must have
// the Unicode Uppercase property.
bool is_constant_name(PyObject* name) {
  if (!PyUnicode_Check(name)) return false;
  const Py_ssize_t len = PyUnicode_GET_LENGTH(name);
  if (len == 0) return false;
  const int kind = PyUnicode_KIND(name);
  const void* data = PyUnicode_DATA(name);
  for (Py_ssize_t i = 0; i < len; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0x80) {
      if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
    } else if (!Py_UNICODE_ISUPPER(c)) {  // the Unicode Uppercase property
      return false;
    }
  }
  return true;
}

// Statements of any other kind, including `if`, `try` and imports, produce no record, so
// definitions nested inside them are not collected.
AtlasResult<void> visit_statement(SyntaxReader& r, PyObject* stmt, std::vector<ParsedDefinition>& out, bool in_class,
                                  std::string& scope, const ModuleTables& tables) {
  const auto& n = r.n();
  switch (r.kind(stmt)) {
    case NodeKind::Assign: {
      if (in_class) return {};
      PyObject* id = first_target_id(r, stmt);
      // Only module-level assignments whose first target looks like a constant become Constant
      // records. Each record spans the single line of the statement.
      if (id == nullptr || !is_constant_name(id)) return {};
      auto line = r.get_int(stmt, n.lineno);
      if (!line) return std::unexpected(std::move(line.error()));
      ParsedDefinition def;
      def.kind = DefinitionKind::Constant;
      // Dereferencing is sound because first_target_id returns an id only when text_of succeeded.
      def.name.assign(*r.text_of(id));
      def.scope = scope;
      def.line_start = def.line_end = *line;
      out.push_back(std::move(def));
      return {};
    }
    case NodeKind::ClassDef: return visit_class(r, stmt, out, scope, tables);
    case NodeKind::FunctionDef:
    case NodeKind::AsyncFunctionDef: {
      // The async flag is derived from the node kind. The scope is set after extraction, so
      // extract_function does not need it.
      auto def = extract_function(r, stmt, in_class, r.kind(stmt) == NodeKind::AsyncFunctionDef, tables);
      if (!def) return std::unexpected(std::move(def.error()));
      def->scope = scope;
      out.push_back(std::move(*def));
      return {};
    }
    default: return {};
  }
}

// First pass: assignments yield router prefixes, OAuth2 scheme variable names and Annotated
// dependency aliases. A later assignment to the same name overwrites an earlier one. Second pass:
// include_router calls rewrite prefixes using the table built so far.
AtlasResult<ModuleTables> scan_module_tables(SyntaxReader& r, PyObject* body) {
  const auto& n = r.n();
  ModuleTables tables;
  const Py_ssize_t count = PyList_GET_SIZE(body);
  // Router declarations, Annotated aliases and security schemes, in one pass.
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* stmt = PyList_GET_ITEM(body, i);
    if (r.kind(stmt) != NodeKind::Assign) continue;
    PyObject* id = first_target_id(r, stmt);
    if (id == nullptr) continue;
    const std::string_view var = *r.text_of(id);
    PyObject* value = r.attr(stmt, n.value);
    if (value == nullptr) continue;
    if (r.kind(value) == NodeKind::Call) {
      if (PyObject* func = r.attr(value, n.func)) {
        std::optional<std::string_view> ctor;
        if (r.kind(func) == NodeKind::Name) ctor = r.opt_str(func, n.id);
        // The constructor is recognised by its last name part. The OAuth2 check below uses the
        // full dotted text instead.
        if (r.kind(func) == NodeKind::Attribute) ctor = r.opt_str(func, n.attr);
        if (ctor == "APIRouter") {
          // A router without a string `prefix=` gets no entry here, but it can still gain one from
          // a mount in the second pass.
          if (auto prefix = prefix_keyword(r, value, false)) tables.router_prefixes.insert_or_assign(std::string(var), std::string(*prefix));
        }
        if (is_oauth2_bearer(r.dotted_name(func).text)) tables.security_scheme_names.emplace(var);
      }
    }
    // Aliases are checked for every assigned value, not only calls. For example, `DB =
    // Annotated[Session, Depends(get_db)]` records `DB` with target `get_db`.
    auto alias = annotated_dependency(r, value);
    if (!alias) return std::unexpected(std::move(alias.error()));
    if (*alias) tables.annotated_aliases.insert_or_assign(std::string(var), std::move(**alias));
  }
  // Router mounts, in statement order, each with the table as it stands.
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* stmt = PyList_GET_ITEM(body, i);
    if (r.kind(stmt) != NodeKind::Expr) continue;
    PyObject* call = r.attr(stmt, n.value);
    if (call == nullptr || r.kind(call) != NodeKind::Call) continue;
    PyObject* func = r.attr(call, n.func);
    // Only `<owner>.include_router(<name>, prefix="...")` forms are considered. Mounts whose first
    // argument is not a plain name, or that have no string prefix, are skipped.
    if (func == nullptr || r.kind(func) != NodeKind::Attribute || r.opt_str(func, n.attr) != "include_router") continue;
    std::optional<std::string_view> parent;
    if (PyObject* owner = r.attr(func, n.value)) parent = r.opt_str(owner, n.id);
    std::optional<std::string_view> included;
    if (PyObject* args = list_or_null(r, call, n.args); args != nullptr && PyList_GET_SIZE(args) > 0) {
      included = r.opt_str(PyList_GET_ITEM(args, 0), n.id);
    }
    const auto mount = prefix_keyword(r, call, true);
    if (!included || !mount) continue;
    std::string prefix;
    if (parent) {
      if (auto it = tables.router_prefixes.find(*parent); it != tables.router_prefixes.end()) prefix = it->second;
    }
    // The composed prefix is the parent's prefix, then the mount prefix, then the included
    // router's own prefix. For example, parent `/v1`, `prefix="/users"` and own `/items` give
    // `/v1/users/items`. Because mounts run in statement order, a parent mounted later contributes
    // its prefix as it stood at that point.
    prefix.append(*mount);
    if (auto it = tables.router_prefixes.find(*included); it != tables.router_prefixes.end()) prefix.append(it->second);
    tables.router_prefixes.insert_or_assign(std::string(*included), std::move(prefix));
  }
  return tables;
}

AtlasResult<std::vector<ParsedDefinition>> extract_module(SyntaxReader& r, PyObject* module) {
  std::string err;
  // A module whose `body` cannot be read is a parse error, while a body that is not a list yields
  // an empty result.
  auto body = r.attr_or_error_text(module, r.n().body, err);
  if (!body) return std::unexpected(AtlasError::parse({}, "Failed to get AST body: " + err));
  std::vector<ParsedDefinition> defs;
  if (!PyList_Check(*body)) return defs;

  // The tables are built before any definition is visited, so parameter extraction can resolve
  // aliases and OAuth2 scheme names.
  auto tables = scan_module_tables(r, *body);
  if (!tables) return std::unexpected(std::move(tables.error()));

  std::string scope;
  const Py_ssize_t count = PyList_GET_SIZE(*body);
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (auto ok = visit_statement(r, PyList_GET_ITEM(*body, i), defs, false, scope, *tables); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  // Request models: the same file's Pydantic models named by a route's
  // ordinary parameters.
  std::vector<std::string_view> models;
  // Collects the bare names of every record tagged pydantic_model, nested classes included,
  // ignoring their scope. The views stay valid because `defs` is not resized afterwards.
  for (const ParsedDefinition& d : defs) {
    if (std::find(d.tags.begin(), d.tags.end(), "pydantic_model") != d.tags.end()) models.push_back(d.name);
  }
  if (models.empty()) return defs;
  // Sorted so that membership can use binary_search.
  std::sort(models.begin(), models.end());
  for (ParsedDefinition& d : defs) {
    if (std::find(d.tags.begin(), d.tags.end(), "fastapi_route") == d.tags.end()) continue;
    std::vector<std::string> found;
    for (const ParsedParameter& p : d.parameters) {
      // Dependency and BackgroundTasks parameters are excluded, so a model named only inside
      // `Depends(...)` is not a request model.
      if (p.is_dependency || p.is_background_tasks) continue;
      for (const std::string& name : p.annotation_names) {
        if (!std::binary_search(models.begin(), models.end(), std::string_view(name))) continue;
        // Names are kept once, in first-seen order. For example, `item: Item, more: list[Item]`
        // gives `["Item"]`. A route with no match gets an empty list.
        if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
      }
    }
    d.request_models = std::move(found);
  }
  return defs;
}

}  // namespace qorra_atlas::parser
