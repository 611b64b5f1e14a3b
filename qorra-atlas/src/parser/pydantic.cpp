// JSON summaries of a Pydantic model's fields and validators, and the
// recogniser of validator decorators.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "qorra_atlas/parser/extract.hpp"

namespace qorra_atlas::parser {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

bool is_validator_name(std::string_view text) {
  return text == "validator" || text == "field_validator" || text == "model_validator";
}

struct FieldSummary {
  std::string name;
  std::optional<std::string> type_expr;
  bool has_default = false;
};

struct ValidatorSummary {
  std::string name;
  std::string kind;
  std::vector<std::string> fields;
  std::optional<std::string> mode;
};

AtlasResult<std::string> to_json(const nlohmann::ordered_json& value, std::string_view what) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(AtlasError::parse({}, std::string("Failed to serialize ") + std::string(what) + ": " + e.what()));
  }
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

bool is_validator_decorator(SyntaxReader& r, PyObject* decorator) {
  const auto& n = r.n();
  PyObject* cur = decorator;
  // Calls are judged by the name inside them, however many calls deep.
  while (true) {
    std::optional<std::string_view> text;
    switch (r.kind(cur)) {
      case NodeKind::Attribute: text = r.opt_str(cur, n.attr); break;
      case NodeKind::Name: text = r.opt_str(cur, n.id); break;
      case NodeKind::Call:
        cur = r.attr(cur, n.func);
        if (cur == nullptr) return false;
        continue;
      default: return false;
    }
    return text && is_validator_name(*text);
  }
}

AtlasResult<std::optional<std::string>> summarize_pydantic_fields(SyntaxReader& r, PyObject* class_node) {
  const auto& n = r.n();
  PyObject* body = r.attr(class_node, n.body);
  if (body == nullptr || !PyList_Check(body)) return std::nullopt;
  std::vector<FieldSummary> records;
  const Py_ssize_t count = PyList_GET_SIZE(body);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* stmt = PyList_GET_ITEM(body, i);
    if (r.kind(stmt) != NodeKind::AnnAssign) continue;
    PyObject* target = r.attr(stmt, n.target);
    if (target == nullptr) continue;
    auto name = r.opt_str(target, n.id);
    if (!name) name = r.opt_str(target, n.attr);
    if (!name) continue;
    FieldSummary rec;
    rec.name.assign(*name);
    if (PyObject* annotation = r.attr(stmt, n.annotation); annotation != nullptr && annotation != Py_None) {
      auto rendered = render_expression(r, annotation);
      if (!rendered) return std::unexpected(std::move(rendered.error()));
      if (!rendered->empty()) rec.type_expr = std::move(*rendered);
    }
    PyObject* value = r.attr(stmt, n.value);
    rec.has_default = value != nullptr && value != Py_None;
    records.push_back(std::move(rec));
  }
  if (records.empty()) return std::nullopt;
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const FieldSummary& rec : records) {
    nlohmann::ordered_json obj;
    obj["name"] = rec.name;
    obj["type_expr"] = optional_text(rec.type_expr);
    obj["has_default"] = rec.has_default;
    list.push_back(std::move(obj));
  }
  auto text = to_json(list, "pydantic_fields_summary");
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

AtlasResult<std::optional<std::string>> summarize_pydantic_validators(SyntaxReader& r, PyObject* class_node) {
  const auto& n = r.n();
  PyObject* body = r.attr(class_node, n.body);
  if (body == nullptr || !PyList_Check(body)) return std::nullopt;
  std::vector<ValidatorSummary> records;
  const Py_ssize_t count = PyList_GET_SIZE(body);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* stmt = PyList_GET_ITEM(body, i);
    const NodeKind k = r.kind(stmt);
    if (k != NodeKind::FunctionDef && k != NodeKind::AsyncFunctionDef) continue;
    auto method = r.opt_str(stmt, n.name);
    PyObject* decorators = r.attr(stmt, n.decorator_list);
    if (!method || decorators == nullptr || !PyList_Check(decorators)) continue;
    const Py_ssize_t dec_count = PyList_GET_SIZE(decorators);
    for (Py_ssize_t d = 0; d < dec_count; ++d) {
      PyObject* dec = PyList_GET_ITEM(decorators, d);
      ValidatorSummary rec;
      switch (r.kind(dec)) {
        case NodeKind::Attribute:
        case NodeKind::Name: {
          auto text = r.opt_str(dec, r.kind(dec) == NodeKind::Attribute ? n.attr : n.id);
          if (!text) continue;
          rec.kind.assign(*text);
          break;
        }
        case NodeKind::Call: {
          PyObject* func = r.attr(dec, n.func);
          if (func == nullptr) continue;
          std::string dotted = r.dotted_name(func).text;
          if (auto dot = dotted.rfind('.'); dot != std::string::npos) dotted.erase(0, dot + 1);
          if (dotted.empty()) continue;
          rec.kind = std::move(dotted);
          if (!is_validator_name(rec.kind)) continue;
          if (PyObject* args = r.attr(dec, n.args); args != nullptr && PyList_Check(args)) {
            const Py_ssize_t arg_count = PyList_GET_SIZE(args);
            for (Py_ssize_t a = 0; a < arg_count; ++a) {
              PyObject* arg = PyList_GET_ITEM(args, a);
              if (r.kind(arg) != NodeKind::Constant) continue;
              PyObject* value = r.attr(arg, n.value);
              if (value == nullptr) continue;
              if (auto text = r.text_of(value)) rec.fields.emplace_back(*text);
            }
            std::stable_sort(rec.fields.begin(), rec.fields.end());
          }
          if (PyObject* keywords = r.attr(dec, n.keywords); keywords != nullptr && PyList_Check(keywords)) {
            const Py_ssize_t kw_count = PyList_GET_SIZE(keywords);
            for (Py_ssize_t k = 0; k < kw_count; ++k) {
              PyObject* kw = PyList_GET_ITEM(keywords, k);
              auto arg = r.opt_str(kw, n.arg);
              if (!arg || *arg != "mode") continue;
              PyObject* value = r.attr(kw, n.value);
              if (value == nullptr || r.kind(value) != NodeKind::Constant) continue;
              PyObject* constant = r.attr(value, n.value);
              if (constant == nullptr) continue;
              if (auto text = r.text_of(constant)) {
                rec.mode = std::string(*text);
                break;
              }
            }
          }
          break;
        }
        default: continue;
      }
      if (!is_validator_name(rec.kind)) continue;
      rec.name.assign(*method);
      records.push_back(std::move(rec));
    }
  }
  if (records.empty()) return std::nullopt;
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.mode < b.mode;  // absent sorts before any text
  });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ValidatorSummary& rec : records) {
    nlohmann::ordered_json obj;
    obj["name"] = rec.name;
    obj["kind"] = rec.kind;
    obj["fields"] = rec.fields;
    obj["mode"] = optional_text(rec.mode);
    list.push_back(std::move(obj));
  }
  auto text = to_json(list, "pydantic_validators_summary");
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

}  // namespace qorra_atlas::parser
