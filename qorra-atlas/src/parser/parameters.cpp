// Parameters of a function with their FastAPI facts: Depends / Security
// targets, Annotated aliases, BackgroundTasks and Body markers, and the names
// an annotation mentions.
#include <fmt/format.h>

#include "qorra_atlas/parser/extract.hpp"

namespace qorra_atlas::parser {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

// Accepts the exact marker or a dotted name ending in `.marker`. So `fastapi.Depends` and
// `Depends` match, while `MyDepends` does not.
bool names_marker(std::string_view text, std::string_view marker) {
  if (text == marker) return true;
  return text.size() > marker.size() && text.ends_with(marker) && text[text.size() - marker.size() - 1] == '.';
}

// Returns the attribute only when it is a list, so unchecked list macros are sound on a non-null
// result.
PyObject* list_or_null(SyntaxReader& r, PyObject* node, PyObject* name) {
  PyObject* v = r.attr(node, name);
  return v != nullptr && PyList_Check(v) ? v : nullptr;
}

// The elements of `Annotated[...]`'s tuple, or null when `expr` is no such subscript.
PyObject* annotated_elements(SyntaxReader& r, PyObject* expr) {
  const auto& n = r.n();
  // Handles `Annotated[...]` and `typing.Annotated[...]`. A subscript whose slice is not a tuple,
  // such as `Annotated[int]`, returns null.
  if (r.kind(expr) != NodeKind::Subscript) return nullptr;
  PyObject* value = r.attr(expr, n.value);
  if (value == nullptr) return nullptr;
  std::optional<std::string_view> name;
  switch (r.kind(value)) {
    case NodeKind::Name: name = r.opt_str(value, n.id); break;
    case NodeKind::Attribute: name = r.opt_str(value, n.attr); break;
    default: return nullptr;
  }
  if (name != "Annotated") return nullptr;
  PyObject* slice = r.attr(expr, n.slice);
  if (slice == nullptr || r.kind(slice) != NodeKind::Tuple) return nullptr;
  return list_or_null(r, slice, n.elts);
}

// An attribute chain that ends in a plain name, `a.b.c` (no call, subscript
// or other expression anywhere in it), whose parts all read as text.
bool is_name_chain(SyntaxReader& r, PyObject* node) {
  const auto& n = r.n();
  // A plain Name is rejected here; callers test it separately, so this accepts only chains of at
  // least one attribute.
  if (r.kind(node) != NodeKind::Attribute) return false;
  while (r.kind(node) == NodeKind::Attribute) {
    if (!r.opt_str(node, n.attr)) return false;
    node = r.attr(node, n.value);
    if (node == nullptr) return false;
  }
  return r.kind(node) == NodeKind::Name && r.opt_str(node, n.id).has_value();
}

// Dotted text of a call's callee; nullopt when `func` cannot be read.
std::optional<std::string> callee_text(SyntaxReader& r, PyObject* call) {
  PyObject* func = r.attr(call, r.n().func);
  if (func == nullptr) return std::nullopt;
  return r.dotted_name(func).text;
}

// The inner value is the first `embed=` keyword whose value is a boolean constant. Non-boolean
// values such as `embed=1` are skipped, and nullopt means none was found.
AtlasResult<std::optional<bool>> body_embed_flag(SyntaxReader& r, PyObject* call) {
  const auto& n = r.n();
  PyObject* keywords = list_or_null(r, call, n.keywords);
  if (keywords == nullptr) return std::nullopt;
  const Py_ssize_t count = PyList_GET_SIZE(keywords);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* kw = PyList_GET_ITEM(keywords, i);
    auto arg = r.opt_str(kw, n.arg);
    if (!arg || *arg != "embed") continue;
    PyObject* value = r.attr(kw, n.value);
    if (value == nullptr || r.kind(value) != NodeKind::Constant) continue;
    PyObject* constant = r.attr(value, n.value);
    if (constant != nullptr && PyBool_Check(constant)) return constant == Py_True;
  }
  return std::nullopt;
}

}  // namespace

// Only calls whose callee is named Depends or Security are considered, and the first positional
// argument is the target. `Depends()` with no arguments, or a target passed as `dependency=f`,
// yields nullopt.
AtlasResult<std::optional<DependencyTarget>> dependency_call_target(SyntaxReader& r, PyObject* call) {
  const auto& n = r.n();
  auto callee = callee_text(r, call);
  if (!callee) return std::nullopt;
  const bool security = names_marker(*callee, "Security");
  if (!security && !names_marker(*callee, "Depends")) return std::nullopt;
  PyObject* args = list_or_null(r, call, n.args);
  if (args == nullptr || PyList_GET_SIZE(args) == 0) return std::nullopt;
  PyObject* first = PyList_GET_ITEM(args, 0);
  DependencyTarget out;
  out.is_security = security;
  // A plain name is read with get_str, so an unreadable `id` is an error rather than a skip.
  if (r.kind(first) == NodeKind::Name) {
    auto id = r.get_str(first, n.id);
    if (!id) return std::unexpected(std::move(id.error()));
    out.target.assign(*id);
  } else if (is_name_chain(r, first)) {
    // deps.get_db: the module-qualified name the dependency chain resolves.
    out.target = r.dotted_name(first).text;
  } else {
    // Any other expression, such as a lambda or a call, is stored as its dumped text.
    auto dumped = r.dump(first);
    if (!dumped) return std::unexpected(std::move(dumped.error()));
    out.target = std::move(*dumped);
  }
  return out;
}

AtlasResult<std::optional<DependencyTarget>> annotated_dependency(SyntaxReader& r, PyObject* expression) {
  PyObject* elts = annotated_elements(r, expression);
  if (elts == nullptr) return std::nullopt;
  const Py_ssize_t count = PyList_GET_SIZE(elts);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* e = PyList_GET_ITEM(elts, i);
    if (r.kind(e) != NodeKind::Call) continue;
    auto found = dependency_call_target(r, e);
    // Returns on the first error or the first found target. Calls that are not Depends/Security
    // are passed over, so `Annotated[T, Query(), Depends(f)]` finds `f`.
    if (!found || *found) return found;
  }
  return std::nullopt;
}

// The annotation is read first. A bare name is checked against `BackgroundTasks` and the module's
// alias table, while any other annotation is searched for an inline `Annotated[...,
// Depends(...)]`.
AtlasResult<ParameterDependency> detect_parameter_dependency(SyntaxReader& r, PyObject* annotation,
                                                             PyObject* default_value, const ModuleTables& tables) {
  ParameterDependency out;
  if (annotation != nullptr) {
    if (r.kind(annotation) == NodeKind::Name) {
      // Only a bare-name annotation sets `is_background_tasks` here; a dotted
      // `fastapi.BackgroundTasks` annotation does not.
      if (auto id = r.opt_str(annotation, r.n().id)) {
        if (*id == "BackgroundTasks") out.is_background_tasks = true;
        if (auto it = tables.annotated_aliases.find(*id); it != tables.annotated_aliases.end()) {
          out.dependency = it->second.target;
          out.is_security = it->second.is_security;
          out.is_dependency = true;
        }
      }
    } else {
      auto found = annotated_dependency(r, annotation);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) {
        out.dependency = std::move((*found)->target);
        out.is_security = (*found)->is_security;
        out.is_dependency = true;
      }
    }
  }
  if (default_value != nullptr && r.kind(default_value) == NodeKind::Call) {
    if (auto callee = callee_text(r, default_value)) {
      const bool depends = names_marker(*callee, "Depends");
      const bool security = !depends && names_marker(*callee, "Security");
      if (depends || security) {
        // A target already found from the annotation is kept. Even without a target, for example
        // `Depends()`, the parameter is still flagged as a dependency.
        if (!out.dependency) {
          auto found = dependency_call_target(r, default_value);
          if (!found) return std::unexpected(std::move(found.error()));
          if (*found) out.dependency = std::move((*found)->target);
        }
        out.is_dependency = true;
        // Security is never cleared: a Security default adds it, and an annotation's Security flag
        // stays.
        if (security) out.is_security = true;
      } else if (names_marker(*callee, "BackgroundTasks")) {
        out.is_background_tasks = true;
      }
    }
  }
  // A target naming an OAuth2PasswordBearer variable, such as `Depends(oauth2_scheme)`, marks the
  // parameter as security.
  if (out.dependency && tables.security_scheme_names.contains(*out.dependency)) out.is_security = true;
  return out;
}

// A `Body(...)` default is checked first and decides the result. Otherwise, the first `Body(...)`
// inside an `Annotated[...]` annotation is used. `embed` comes from the matching call and stays
// empty when no boolean `embed=` is present.
AtlasResult<BodyMarker> detect_body_parameter(SyntaxReader& r, PyObject* annotation, PyObject* default_value) {
  BodyMarker out;
  if (default_value != nullptr && r.kind(default_value) == NodeKind::Call) {
    auto callee = callee_text(r, default_value);
    if (callee && names_marker(*callee, "Body")) {
      auto embed = body_embed_flag(r, default_value);
      if (!embed) return std::unexpected(std::move(embed.error()));
      out.is_body = true;
      out.embed = *embed;
      return out;
    }
  }
  if (annotation == nullptr) return out;
  PyObject* elts = annotated_elements(r, annotation);
  if (elts == nullptr) return out;
  const Py_ssize_t count = PyList_GET_SIZE(elts);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* e = PyList_GET_ITEM(elts, i);
    if (r.kind(e) != NodeKind::Call) continue;
    auto callee = callee_text(r, e);
    if (!callee || !names_marker(*callee, "Body")) continue;
    auto embed = body_embed_flag(r, e);
    if (!embed) return std::unexpected(std::move(embed.error()));
    out.is_body = true;
    out.embed = *embed;
    return out;
  }
  return out;
}

// Appends to `names` without clearing it and without removing duplicates. For an attribute, the
// last part comes before the parts to its left, so `models.Item` gives `Item`, then `models`.
// `Optional[Item]` gives `Optional`, `Item`, and `Item | None` gives `Item`.
AtlasResult<void> collect_annotation_names(SyntaxReader& r, PyObject* node, std::vector<std::string>& names) {
  SyntaxReader::Nest nest(r);
  if (!nest) return std::unexpected(SyntaxReader::too_deep());
  const auto& n = r.n();
  auto walk = [&](PyObject* child) -> AtlasResult<void> {
    // Missing children and Python None are skipped, so a partial node does not abort the walk.
    if (child == nullptr || child == Py_None) return {};
    return collect_annotation_names(r, child, names);
  };
  switch (r.kind(node)) {
    case NodeKind::Name:
      if (auto id = r.opt_str(node, n.id)) names.emplace_back(*id);
      return {};
    case NodeKind::Attribute:
      if (auto attr = r.opt_str(node, n.attr)) names.emplace_back(*attr);
      return walk(r.attr(node, n.value));
    case NodeKind::Subscript:
      if (auto ok = walk(r.attr(node, n.value)); !ok) return ok;
      return walk(r.attr(node, n.slice));
    case NodeKind::Tuple:
    case NodeKind::List: {
      PyObject* elts = list_or_null(r, node, n.elts);
      if (elts == nullptr) return {};
      const Py_ssize_t count = PyList_GET_SIZE(elts);
      for (Py_ssize_t i = 0; i < count; ++i) {
        if (auto ok = collect_annotation_names(r, PyList_GET_ITEM(elts, i), names); !ok) return ok;
      }
      return {};
    }
    case NodeKind::BinOp:
      if (auto ok = walk(r.attr(node, n.left)); !ok) return ok;
      return walk(r.attr(node, n.right));
    // Constants are not collected, so a string forward reference such as `"Item"` contributes no
    // name.
    default:
      return {};
  }
}

namespace {

AtlasResult<void> read_parameter(SyntaxReader& r, PyObject* param, PyObject* default_value,
                                 const ModuleTables& tables, ParsedParameter& out) {
  const auto& n = r.n();
  if (auto name = r.opt_str(param, n.arg)) out.name.assign(*name);
  PyObject* annotation = r.attr(param, n.annotation);
  // A None annotation is treated the same as no annotation in every detector below.
  if (annotation == Py_None) annotation = nullptr;
  if (annotation != nullptr) {
    auto text = r.dump(annotation);
    if (!text) return std::unexpected(std::move(text.error()));
    out.annotation = std::move(*text);
  }
  if (default_value != nullptr) {
    auto text = r.dump(default_value);
    if (!text) return std::unexpected(std::move(text.error()));
    out.default_value = std::move(*text);
  }
  auto dep = detect_parameter_dependency(r, annotation, default_value, tables);
  if (!dep) return std::unexpected(std::move(dep.error()));
  out.dependency = std::move(dep->dependency);
  out.is_dependency = dep->is_dependency;
  out.is_security = dep->is_security;
  out.is_background_tasks = dep->is_background_tasks;
  auto body = detect_body_parameter(r, annotation, default_value);
  if (!body) return std::unexpected(std::move(body.error()));
  out.is_body = body->is_body;
  out.body_embed = body->embed;
  if (annotation != nullptr) {
    // Only real annotations are walked for names; an unannotated parameter keeps an empty list.
    if (auto ok = collect_annotation_names(r, annotation, out.annotation_names); !ok) return ok;
  }
  return {};
}

}  // namespace

// Parameters are emitted in signature order: positional-only, plain, `*args`, keyword-only, then
// `**kwargs`. A missing list counts as empty.
AtlasResult<std::vector<ParsedParameter>> extract_parameters_of(SyntaxReader& r, PyObject* arguments,
                                                                const ModuleTables& tables) {
  const auto& n = r.n();
  PyObject* posonly = list_or_null(r, arguments, n.posonlyargs);
  PyObject* plain = list_or_null(r, arguments, n.args);
  PyObject* defaults = list_or_null(r, arguments, n.defaults);
  PyObject* kwonly = list_or_null(r, arguments, n.kwonlyargs);
  PyObject* kw_defaults = list_or_null(r, arguments, n.kw_defaults);
  const Py_ssize_t n_posonly = posonly ? PyList_GET_SIZE(posonly) : 0;
  const Py_ssize_t n_plain = plain ? PyList_GET_SIZE(plain) : 0;
  const Py_ssize_t n_pos = n_posonly + n_plain;
  const Py_ssize_t n_defaults = defaults ? PyList_GET_SIZE(defaults) : 0;
  const Py_ssize_t n_kwonly = kwonly ? PyList_GET_SIZE(kwonly) : 0;
  const Py_ssize_t n_kw_defaults = kw_defaults ? PyList_GET_SIZE(kw_defaults) : 0;

  std::vector<ParsedParameter> out;
  // The extra two slots leave room for `*args` and `**kwargs`.
  out.reserve(static_cast<std::size_t>(n_pos + n_kwonly + 2));
  // Positional defaults belong to the last parameters; more defaults than
  // parameters assigns none.
  const Py_ssize_t first_with_default = n_defaults <= n_pos ? n_pos - n_defaults : n_pos;
  for (Py_ssize_t i = 0; i < n_pos; ++i) {
    PyObject* param = i < n_posonly ? PyList_GET_ITEM(posonly, i) : PyList_GET_ITEM(plain, i - n_posonly);
    PyObject* def = n_defaults <= n_pos && i >= first_with_default ? PyList_GET_ITEM(defaults, i - first_with_default)
                                                                   : nullptr;
    ParsedParameter& p = out.emplace_back();
    if (auto ok = read_parameter(r, param, def, tables, p); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (PyObject* vararg = r.attr(arguments, n.vararg); vararg != nullptr && vararg != Py_None) {
    ParsedParameter& p = out.emplace_back();
    p.is_vararg = true;
    if (auto ok = read_parameter(r, vararg, nullptr, tables, p); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (Py_ssize_t i = 0; i < n_kwonly; ++i) {
    // `kw_defaults` holds one entry per keyword-only parameter, with None for no default; a
    // shorter list leaves the remainder without defaults.
    PyObject* def = i < n_kw_defaults ? PyList_GET_ITEM(kw_defaults, i) : nullptr;
    if (def == Py_None) def = nullptr;
    ParsedParameter& p = out.emplace_back();
    p.is_kwonly = true;
    if (auto ok = read_parameter(r, PyList_GET_ITEM(kwonly, i), def, tables, p); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (PyObject* kwarg = r.attr(arguments, n.kwarg); kwarg != nullptr && kwarg != Py_None) {
    ParsedParameter& p = out.emplace_back();
    p.is_kwarg = true;
    if (auto ok = read_parameter(r, kwarg, nullptr, tables, p); !ok) return std::unexpected(std::move(ok.error()));
  }
  return out;
}

AtlasResult<std::vector<ParsedParameter>> extract_parameters(SyntaxReader& r, PyObject* function_node,
                                                             const ModuleTables& tables) {
  std::string err;
  // The function node's `args` holds its arguments object. Failing to read it is a parse error
  // carrying the reader's message.
  auto arguments = r.attr_or_error_text(function_node, r.n().args, err);
  if (!arguments) return std::unexpected(AtlasError::parse({}, "Failed to get function args: " + err));
  return extract_parameters_of(r, *arguments, tables);
}

}  // namespace qorra_atlas::parser
