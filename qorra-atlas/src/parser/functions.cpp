// Function and method records: signature, docstring, decorator tags, route
// path, response models, parameters, yield use, FastAPI roles and the prefix
// of the router a handler is registered on.
#include <algorithm>

#include <fmt/format.h>

#include "qorra_atlas/parser/extract.hpp"
#include "qorra_core/utf8.hpp"

namespace qorra_atlas::parser {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;

// Declared ahead so extract_function can call it; it turns a function's arguments node into
// parameter records using the module tables.
AtlasResult<std::vector<ParsedParameter>> extract_parameters_of(SyntaxReader& r, PyObject* arguments,
                                                                const ModuleTables& tables);

namespace {

// Lower-case HTTP method names that route decorators are matched against; their lengths run from 3
// to 7.
constexpr std::string_view kHttpMethods[] = {"get", "put", "post", "head", "patch", "delete", "options"};

// The lower-cased attribute when it names an HTTP method. ASCII folding is
// exact here: no non-ASCII character lower-cases into these ASCII words.
std::optional<std::string_view> http_method_of(std::string_view attr) {
  // Words outside 3 to 7 characters cannot match, which also keeps the copy inside buf.
  if (attr.size() > 7 || attr.size() < 3) return std::nullopt;
  char buf[8];
  for (std::size_t i = 0; i < attr.size(); ++i) {
    char c = attr[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    buf[i] = c;
  }
  const std::string_view lower(buf, attr.size());
  for (std::string_view m : kHttpMethods) {
    // Returns the table's own view, not buf, which ends with this call; e.g. "Post" gives "post".
    if (m == lower) return m;
  }
  return std::nullopt;
}

// Bare-name decorators kept verbatim as tags, e.g. @staticmethod gives "staticmethod".
constexpr std::string_view kPlainDecoratorTags[] = {"property",   "override",     "dataclass",     "deprecated",
                                                    "classmethod", "staticmethod", "abstractmethod"};

// Tags the object a decorator hangs off when that object has an id: @router.get gives
// "router_router" and @api.post gives "router_api".
void push_router_tag(SyntaxReader& r, PyObject* owner, std::vector<std::string>& tags) {
  if (owner == nullptr) return;
  if (auto id = r.opt_str(owner, r.n().id)) {
    std::string tag = "router_";
    tag.append(*id);
    tags.push_back(std::move(tag));
  }
}

// The first positional argument when it is a string constant.
std::optional<std::string_view> first_string_arg(SyntaxReader& r, PyObject* call) {
  PyObject* args = r.attr(call, r.n().args);
  if (args == nullptr || !PyList_Check(args) || PyList_GET_SIZE(args) == 0) return std::nullopt;
  PyObject* first = PyList_GET_ITEM(args, 0);
  if (r.kind(first) != NodeKind::Constant) return std::nullopt;
  PyObject* value = r.attr(first, r.n().value);
  if (value == nullptr) return std::nullopt;
  return r.text_of(value);
}

// Tags of one decorator appended to `tags`; returns its route path.
AtlasResult<std::optional<std::string_view>> decorator_tags_into(SyntaxReader& r, PyObject* dec,
                                                                 std::vector<std::string>& tags) {
  SyntaxReader::Nest nest(r);
  if (!nest) return std::unexpected(SyntaxReader::too_deep());
  const auto& n = r.n();
  switch (r.kind(dec)) {
    case NodeKind::Attribute: {
      auto attr = r.opt_str(dec, n.attr);
      if (!attr) return std::nullopt;
      // @router.get adds http_get, fastapi_route and router_router, in that order.
      if (auto m = http_method_of(*attr)) {
        std::string tag = "http_";
        tag.append(*m);
        tags.push_back(std::move(tag));
        tags.emplace_back("fastapi_route");
        push_router_tag(r, r.attr(dec, n.value), tags);
      } else if (*attr == "include_router") {
        tags.emplace_back("router_mount");
      }
      return std::nullopt;
    }
    case NodeKind::Name: {
      auto id = r.opt_str(dec, n.id);
      if (!id) return std::nullopt;
      if (*id == "Contract") {
        tags.emplace_back("contract");
      } else {
        for (std::string_view t : kPlainDecoratorTags) {
          if (t == *id) {
            tags.emplace_back(t);
            break;
          }
        }
      }
      return std::nullopt;
    }
    // @router.get("/users") recurses on router.get for the route tags and returns "/users";
    // @app.on_event("startup") adds fastapi_lifespan_startup, then router_app.
    case NodeKind::Call: {
      PyObject* func = r.attr(dec, n.func);
      if (func == nullptr) return std::nullopt;
      const std::optional<std::string_view> candidate = first_string_arg(r, dec);
      // The called expression's own tags come first, then the call's.
      if (auto inner = decorator_tags_into(r, func, tags); !inner) return std::unexpected(std::move(inner.error()));
      if (r.kind(func) == NodeKind::Attribute) {
        if (auto attr = r.opt_str(func, n.attr)) {
          if (*attr == "on_event") {
            if (candidate == "startup") {
              tags.emplace_back("fastapi_lifespan_startup");
            } else if (candidate == "shutdown") {
              tags.emplace_back("fastapi_lifespan_shutdown");
            }
            push_router_tag(r, r.attr(func, n.value), tags);
          } else if (*attr == "middleware") {
            tags.emplace_back("fastapi_middleware");
            push_router_tag(r, r.attr(func, n.value), tags);
          }
        }
      }
      return candidate;
    }
    default:
      return std::nullopt;
  }
}

// Distinct, non-empty renderings of `response_model=` on HTTP-method decorators.
AtlasResult<std::vector<std::string>> response_models_of(SyntaxReader& r, PyObject* node) {
  const auto& n = r.n();
  std::vector<std::string> out;
  PyObject* decorators = r.attr(node, n.decorator_list);
  if (decorators == nullptr || !PyList_Check(decorators)) return out;
  const Py_ssize_t count = PyList_GET_SIZE(decorators);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* dec = PyList_GET_ITEM(decorators, i);
    if (r.kind(dec) != NodeKind::Call) continue;
    PyObject* func = r.attr(dec, n.func);
    if (func == nullptr || r.kind(func) != NodeKind::Attribute) continue;
    auto attr = r.opt_str(func, n.attr);
    if (!attr || !http_method_of(*attr)) continue;
    PyObject* keywords = r.attr(dec, n.keywords);
    if (keywords == nullptr || !PyList_Check(keywords)) continue;
    const Py_ssize_t kw_count = PyList_GET_SIZE(keywords);
    for (Py_ssize_t k = 0; k < kw_count; ++k) {
      PyObject* kw = PyList_GET_ITEM(keywords, k);
      auto arg = r.opt_str(kw, n.arg);
      if (!arg || *arg != "response_model") continue;
      PyObject* value = r.attr(kw, n.value);
      if (value == nullptr || value == Py_None) continue;
      auto rendered = render_expression(r, value);
      if (!rendered) return std::unexpected(std::move(rendered.error()));
      // Empty renderings and repeats are dropped, keeping first-seen order.
      if (rendered->empty() || std::find(out.begin(), out.end(), *rendered) != out.end()) continue;
      out.push_back(std::move(*rendered));
    }
  }
  return out;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) { return qorra_core::trim_unicode_whitespace(text); }

// The docstring is a first body statement that is a bare constant expression from which text_of
// gets text, trimmed of Unicode whitespace at both ends; anything else gives none.
std::optional<std::string> extract_docstring(SyntaxReader& r, PyObject* node) {
  const auto& n = r.n();
  PyObject* body = r.attr(node, n.body);
  if (body == nullptr || !PyList_Check(body) || PyList_GET_SIZE(body) == 0) return std::nullopt;
  PyObject* first = PyList_GET_ITEM(body, 0);
  if (r.kind(first) != NodeKind::Expr) return std::nullopt;
  PyObject* value = r.attr(first, n.value);
  if (value == nullptr || r.kind(value) != NodeKind::Constant) return std::nullopt;
  PyObject* constant = r.attr(value, n.value);
  if (constant == nullptr) return std::nullopt;
  auto text = r.text_of(constant);
  if (!text) return std::nullopt;
  return std::string(trim_unicode_whitespace(*text));
}

// A decorator that yields a path overwrites route_path, so over a decorator list the last such
// decorator wins.
AtlasResult<void> decorator_tags(SyntaxReader& r, PyObject* decorator, DecoratorInfo& out) {
  auto path = decorator_tags_into(r, decorator, out.tags);
  if (!path) return std::unexpected(std::move(path.error()));
  if (*path) out.route_path = std::string(**path);
  return {};
}

// Tags accumulate across decorators in list order; the first error aborts and discards them.
AtlasResult<DecoratorInfo> extract_decorators(SyntaxReader& r, PyObject* node) {
  DecoratorInfo info;
  PyObject* decorators = r.attr(node, r.n().decorator_list);
  if (decorators == nullptr || !PyList_Check(decorators)) return info;
  const Py_ssize_t count = PyList_GET_SIZE(decorators);
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (auto ok = decorator_tags(r, PyList_GET_ITEM(decorators, i), info); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return info;
}

// Roles come out in a fixed order (route, middleware, startup, shutdown), each at most once,
// whatever the tag order.
std::vector<std::uint8_t> fastapi_roles_from_tags(const std::vector<std::string>& tags) {
  std::vector<std::uint8_t> roles;
  auto has = [&](std::string_view t) { return std::find(tags.begin(), tags.end(), t) != tags.end(); };
  if (has("fastapi_route")) roles.push_back(static_cast<std::uint8_t>(FastapiRole::Route));
  if (has("fastapi_middleware")) roles.push_back(static_cast<std::uint8_t>(FastapiRole::Middleware));
  if (has("fastapi_lifespan_startup")) roles.push_back(static_cast<std::uint8_t>(FastapiRole::LifespanStartup));
  if (has("fastapi_lifespan_shutdown")) roles.push_back(static_cast<std::uint8_t>(FastapiRole::LifespanShutdown));
  return roles;
}

// The first tag starting with "router_" supplies the variable, so "router_api" gives "api". The
// view points into that tag, so tags must outlive it.
std::optional<std::string_view> router_variable_from_tags(const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) {
    if (tag.size() >= 7 && tag.starts_with("router_")) return std::string_view(tag).substr(7);
  }
  return std::nullopt;
}

AtlasResult<bool> node_contains_yield(SyntaxReader& r, PyObject* node) {
  // Depth is guarded as in the other walkers; going past the limit fails with too_deep.
  SyntaxReader::Nest nest(r);
  if (!nest) return std::unexpected(SyntaxReader::too_deep());
  // Nested functions and classes are not searched, since a yield inside them makes them, not this
  // function, a generator.
  switch (r.kind(node)) {
    case NodeKind::Yield:
    case NodeKind::YieldFrom: return true;
    case NodeKind::FunctionDef:
    case NodeKind::AsyncFunctionDef:
    case NodeKind::ClassDef: return false;
    default: break;
  }
  // Constant values (str, int, ...) carry none of the searched attributes.
  if (!r.is_ast_node(node)) return false;
  const auto& n = r.n();
  // Only these fields are followed: `x = yield 1` is found through the Assign's value, and `for x
  // in y: yield x` through the For's body.
  PyObject* const fields[] = {n.body, n.orelse, n.finalbody, n.value, n.test, n.iter, n.target};
  for (PyObject* field : fields) {
    PyObject* v = r.attr(node, field);
    if (v == nullptr || v == Py_None) continue;
    if (PyList_Check(v)) {
      const Py_ssize_t count = PyList_GET_SIZE(v);
      for (Py_ssize_t i = 0; i < count; ++i) {
        auto found = node_contains_yield(r, PyList_GET_ITEM(v, i));
        // An error or a found yield ends the search at once.
        if (!found || *found) return found;
      }
    } else {
      auto found = node_contains_yield(r, v);
      if (!found || *found) return found;
    }
  }
  return false;
}

// Searches each body statement; a missing or non-list body means no yield.
AtlasResult<bool> function_uses_yield(SyntaxReader& r, PyObject* node) {
  PyObject* body = r.attr(node, r.n().body);
  if (body == nullptr || !PyList_Check(body)) return false;
  const Py_ssize_t count = PyList_GET_SIZE(body);
  for (Py_ssize_t i = 0; i < count; ++i) {
    auto found = node_contains_yield(r, PyList_GET_ITEM(body, i));
    if (!found || *found) return found;
  }
  return false;
}

// Name and start line are required and fail the extraction when absent; a missing end line makes
// the definition one line long.
AtlasResult<void> read_name_and_lines(SyntaxReader& r, PyObject* node, ParsedDefinition& def) {
  const auto& n = r.n();
  auto name = r.get_str(node, n.name);
  if (!name) return std::unexpected(std::move(name.error()));
  def.name.assign(*name);
  auto line = r.get_int(node, n.lineno);
  if (!line) return std::unexpected(std::move(line.error()));
  def.line_start = *line;
  def.line_end = r.opt_int(node, n.end_lineno).value_or(def.line_start);
  return {};
}

// Builds one function or method record. The steps run in a fixed order and the first failure
// returns its error: name and lines, arguments, signature, docstring, decorators, response models,
// parameters and yield use. Roles and router prefix come last, both read from the tags already
// set.
AtlasResult<ParsedDefinition> extract_function(SyntaxReader& r, PyObject* node, bool is_method, bool is_async,
                                               const ModuleTables& tables) {
  const auto& n = r.n();
  ParsedDefinition def;
  def.kind = is_method ? DefinitionKind::Method : DefinitionKind::Function;
  def.is_async = is_async;

  if (auto read = read_name_and_lines(r, node, def); !read) return std::unexpected(std::move(read.error()));

  std::string err;
  auto arguments = r.attr_or_error_text(node, n.args, err);
  // A missing arguments node is a parse error carrying the reader's error text.
  if (!arguments) return std::unexpected(AtlasError::parse({}, "Failed to get function args: " + err));

  // Only the plain positional parameters make up the signature.
  std::string signature = def.name;
  signature.push_back('(');
  // Example: def get(self, user_id, *, q=None) gives "get(self, user_id)"; entries without an arg
  // name are left out.
  if (PyObject* plain = r.attr(*arguments, n.args); plain != nullptr && PyList_Check(plain)) {
    bool first = true;
    const Py_ssize_t count = PyList_GET_SIZE(plain);
    for (Py_ssize_t i = 0; i < count; ++i) {
      auto arg = r.opt_str(PyList_GET_ITEM(plain, i), n.arg);
      if (!arg) continue;
      if (!first) signature.append(", ");
      first = false;
      signature.append(*arg);
    }
  }
  signature.push_back(')');
  def.signature = std::move(signature);

  def.docstring = extract_docstring(r, node);

  auto decorators = extract_decorators(r, node);
  if (!decorators) return std::unexpected(std::move(decorators.error()));
  def.tags = std::move(decorators->tags);
  def.route_path = std::move(decorators->route_path);

  auto responses = response_models_of(r, node);
  if (!responses) return std::unexpected(std::move(responses.error()));
  def.response_models = std::move(*responses);

  auto params = extract_parameters_of(r, *arguments, tables);
  if (!params) return std::unexpected(std::move(params.error()));
  def.parameters = std::move(*params);

  auto yields = function_uses_yield(r, node);
  if (!yields) return std::unexpected(std::move(yields.error()));
  def.uses_yield = *yields;

  def.roles = fastapi_roles_from_tags(def.tags);
  // The router variable is looked up in the module's router_prefixes: tag "router_users", with
  // users mapped to "/users", sets router_prefix to "/users"; an unknown variable leaves it unset.
  if (auto var = router_variable_from_tags(def.tags)) {
    if (auto it = tables.router_prefixes.find(*var); it != tables.router_prefixes.end()) def.router_prefix = it->second;
  }
  return def;
}

}  // namespace qorra_atlas::parser
