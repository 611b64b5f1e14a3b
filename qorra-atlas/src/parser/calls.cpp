// Call sites inside function and method bodies, and top-level imports.
//
// The call walk is deliberately shallow: it follows statement bodies and a
// fixed set of expression fields only (not keyword arguments, the called
// expression itself, comprehension clauses or nested function bodies).
#include "qorra_atlas/parser/extract.hpp"

namespace qorra_atlas::parser {

using qorra_core::AtlasResult;

namespace {

// Walks one function body, appending a ParsedCall for each recognised call with caller as its
// caller name. caller refers to the scope string owned by collect_definition_calls' caller, so it
// must not change during the walk. The walk stops at the first error, such as nesting that is too
// deep.
struct CallWalk {
  SyntaxReader& r;
  const std::string& caller;
  std::vector<ParsedCall>& calls;

  // A null or non-list field means nothing to walk and counts as success.
  AtlasResult<void> statements(PyObject* list) {
    if (list == nullptr || !PyList_Check(list)) return {};
    const Py_ssize_t count = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (auto ok = statement(PyList_GET_ITEM(list, i)); !ok) return ok;
    }
    return {};
  }

  AtlasResult<void> expressions(PyObject* list) {
    if (list == nullptr || !PyList_Check(list)) return {};
    const Py_ssize_t count = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (auto ok = expression(PyList_GET_ITEM(list, i), false); !ok) return ok;
    }
    return {};
  }

  AtlasResult<void> statement(PyObject* stmt) {
    // Each statement level takes one nesting slot; when the reader refuses one, the whole walk
    // fails with too_deep.
    SyntaxReader::Nest nest(r);
    if (!nest) return std::unexpected(SyntaxReader::too_deep());
    const auto& n = r.n();
    switch (r.kind(stmt)) {
      case NodeKind::If:
      case NodeKind::While:
        if (auto ok = expression(r.attr(stmt, n.test), false); !ok) return ok;
        if (auto ok = statements(r.attr(stmt, n.body)); !ok) return ok;
        return statements(r.attr(stmt, n.orelse));
      case NodeKind::For:
      case NodeKind::AsyncFor:
        if (auto ok = expression(r.attr(stmt, n.iter), false); !ok) return ok;
        return statements(r.attr(stmt, n.body));
      case NodeKind::With:
      case NodeKind::AsyncWith: {
        if (PyObject* items = r.attr(stmt, n.items); items != nullptr && PyList_Check(items)) {
          const Py_ssize_t count = PyList_GET_SIZE(items);
          for (Py_ssize_t i = 0; i < count; ++i) {
            if (auto ok = expression(r.attr(PyList_GET_ITEM(items, i), n.context_expr), false); !ok) return ok;
          }
        }
        return statements(r.attr(stmt, n.body));
      }
      // Body, else and finally are walked before the handlers, so calls are recorded in that order
      // rather than in source order.
      case NodeKind::Try:
      case NodeKind::TryStar: {
        if (auto ok = statements(r.attr(stmt, n.body)); !ok) return ok;
        if (auto ok = statements(r.attr(stmt, n.orelse)); !ok) return ok;
        if (auto ok = statements(r.attr(stmt, n.finalbody)); !ok) return ok;
        if (PyObject* handlers = r.attr(stmt, n.handlers); handlers != nullptr && PyList_Check(handlers)) {
          const Py_ssize_t count = PyList_GET_SIZE(handlers);
          for (Py_ssize_t i = 0; i < count; ++i) {
            if (auto ok = statements(r.attr(PyList_GET_ITEM(handlers, i), n.body)); !ok) return ok;
          }
        }
        return {};
      }
      // Only the value side is walked; assignment targets and annotations are not.
      case NodeKind::Expr:
      case NodeKind::Assign:
      case NodeKind::AnnAssign:
      case NodeKind::Return: return expression(r.attr(stmt, n.value), false);
      case NodeKind::Raise: return expression(r.attr(stmt, n.exc), false);
      // Other statements, nested def and class included, contribute no calls.
      default: return {};
    }
  }

  // The callee is the dotted text of the called expression, and append_dotted_name's result is
  // stored as is_attribute. An expression that yields no text is skipped, and a missing line
  // number is recorded as 0.
  AtlasResult<void> record(PyObject* call, bool in_await) {
    const auto& n = r.n();
    PyObject* func = r.attr(call, n.func);
    if (func == nullptr) return {};
    std::string callee;
    const bool is_attribute = r.append_dotted_name(func, callee);
    if (callee.empty()) return {};
    calls.push_back(ParsedCall{caller, std::move(callee), r.opt_int(call, n.lineno).value_or(0), in_await, is_attribute});
    return {};
  }

  AtlasResult<void> expression(PyObject* expr, bool in_await) {
    if (expr == nullptr || expr == Py_None) return {};
    SyntaxReader::Nest nest(r);
    if (!nest) return std::unexpected(SyntaxReader::too_deep());
    const auto& n = r.n();
    switch (r.kind(expr)) {
      // The call is recorded before its positional arguments, so `f(g())` records f, then g.
      case NodeKind::Call:
        if (auto ok = record(expr, in_await); !ok) return ok;
        return expressions(r.attr(expr, n.args));
      // Only the awaited expression itself is marked: in `await client.get(load())`, client.get is
      // in_await and load is not.
      case NodeKind::Await: return expression(r.attr(expr, n.value), true);
      case NodeKind::Attribute:
      case NodeKind::Subscript: return expression(r.attr(expr, n.value), false);
      // These four node shapes share one case: each field a given node lacks must read as null,
      // None or a non-list here, and expression and expressions skip those.
      case NodeKind::BinOp:
      case NodeKind::BoolOp:
      case NodeKind::UnaryOp:
      case NodeKind::Compare:
        if (auto ok = expression(r.attr(expr, n.left), false); !ok) return ok;
        if (auto ok = expression(r.attr(expr, n.right), false); !ok) return ok;
        if (auto ok = expression(r.attr(expr, n.operand), false); !ok) return ok;
        if (auto ok = expressions(r.attr(expr, n.values)); !ok) return ok;
        return expressions(r.attr(expr, n.comparators));
      case NodeKind::IfExp:
        if (auto ok = expression(r.attr(expr, n.test), false); !ok) return ok;
        if (auto ok = expression(r.attr(expr, n.body), false); !ok) return ok;
        return expression(r.attr(expr, n.orelse), false);
      case NodeKind::List:
      case NodeKind::Tuple:
      case NodeKind::Set: return expressions(r.attr(expr, n.elts));
      // Only dict values are walked, not keys.
      case NodeKind::Dict: return expressions(r.attr(expr, n.values));
      case NodeKind::ListComp:
      case NodeKind::SetComp:
      // Only the produced element is walked; the for and if clauses are not.
      case NodeKind::GeneratorExp: return expression(r.attr(expr, n.elt), false);
      case NodeKind::DictComp:
        if (auto ok = expression(r.attr(expr, n.key), false); !ok) return ok;
        return expression(r.attr(expr, n.value), false);
      default: return {};
    }
  }
};

}  // namespace

// Collects calls under scope. scope is extended by the definition's name for the duration and cut
// back to its old length before returning, even on error. Class bodies are searched for nested
// definitions, so class Svc with method run under an empty scope records caller "Svc.run";
// function bodies are walked for calls. Any other statement adds nothing.
AtlasResult<void> collect_definition_calls(SyntaxReader& r, PyObject* stmt, std::string& scope,
                                           std::vector<ParsedCall>& calls) {
  SyntaxReader::Nest nest(r);
  if (!nest) return std::unexpected(SyntaxReader::too_deep());
  const auto& n = r.n();
  const NodeKind k = r.kind(stmt);
  if (k != NodeKind::ClassDef && k != NodeKind::FunctionDef && k != NodeKind::AsyncFunctionDef) return {};
  const std::string_view name = r.opt_str(stmt, n.name).value_or(std::string_view{});
  const std::size_t outer = scope.size();
  if (!scope.empty()) scope.push_back('.');
  scope.append(name);
  AtlasResult<void> result;
  PyObject* body = r.attr(stmt, n.body);
  if (body != nullptr && PyList_Check(body)) {
    if (k == NodeKind::ClassDef) {
      const Py_ssize_t count = PyList_GET_SIZE(body);
      // Stops at the first member that fails.
      for (Py_ssize_t i = 0; i < count && result; ++i) result = collect_definition_calls(r, PyList_GET_ITEM(body, i), scope, calls);
    } else {
      CallWalk walk{r, scope, calls};
      result = walk.statements(body);
    }
  }
  scope.resize(outer);
  return result;
}

// Collects imports from the statements of body, which must be a list. Only its direct statements
// are looked at, so imports nested in functions or blocks are not collected.
void extract_imports(SyntaxReader& r, PyObject* body, std::vector<ParsedImport>& out) {
  const auto& n = r.n();
  const Py_ssize_t count = PyList_GET_SIZE(body);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* stmt = PyList_GET_ITEM(body, i);
    const NodeKind k = r.kind(stmt);
    // `from x import a, b` gives one record listing a and b. `*` sets is_wildcard instead of
    // adding a name. A relative import without a module leaves module empty, and a level above
    // zero marks the record relative.
    if (k == NodeKind::ImportFrom) {
      ParsedImport imp;
      if (auto module = r.opt_str(stmt, n.module)) imp.module.assign(*module);
      if (PyObject* names = r.attr(stmt, n.names); names != nullptr && PyList_Check(names)) {
        const Py_ssize_t name_count = PyList_GET_SIZE(names);
        for (Py_ssize_t j = 0; j < name_count; ++j) {
          auto name = r.opt_str(PyList_GET_ITEM(names, j), n.name);
          if (!name || name->empty()) continue;
          if (*name == "*") {
            imp.is_wildcard = true;
          } else {
            imp.names.emplace_back(*name);
          }
        }
      }
      imp.line = r.opt_int(stmt, n.lineno).value_or(0);
      imp.level = r.opt_int(stmt, n.level).value_or(0);
      imp.is_relative = imp.level != 0;
      out.push_back(std::move(imp));
    } else if (k == NodeKind::Import) {
      PyObject* names = r.attr(stmt, n.names);
      if (names == nullptr || !PyList_Check(names)) continue;
      const std::int64_t line = r.opt_int(stmt, n.lineno).value_or(0);
      const Py_ssize_t name_count = PyList_GET_SIZE(names);
      for (Py_ssize_t j = 0; j < name_count; ++j) {
        PyObject* entry = PyList_GET_ITEM(names, j);
        auto name = r.opt_str(entry, n.name);
        if (!name || name->empty()) continue;
        ParsedImport imp;
        imp.module.assign(*name);
        if (auto alias = r.opt_str(entry, n.asname)) imp.alias = std::string(*alias);
        imp.line = line;
        out.push_back(std::move(imp));
      }
    }
  }
}

}  // namespace qorra_atlas::parser
