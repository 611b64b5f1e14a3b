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

// The text constants among a validator call's positional arguments, sorted:
// the fields it validates. Any other argument is left out.
std::vector<std::string> validator_call_fields(SyntaxReader& r, PyObject* call) {
  const auto& n = r.n();
  std::vector<std::string> fields;
  PyObject* args = r.attr(call, n.args);
  if (args == nullptr || !PyList_Check(args)) return fields;
  const Py_ssize_t count = PyList_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* arg = PyList_GET_ITEM(args, i);
    if (r.kind(arg) != NodeKind::Constant) continue;
    PyObject* value = r.attr(arg, n.value);
    if (value == nullptr) continue;
    if (auto text = r.text_of(value)) fields.emplace_back(*text);
  }
  std::stable_sort(fields.begin(), fields.end());
  return fields;
}

// The first `mode=` keyword of a validator call whose value is a text constant.
std::optional<std::string> validator_call_mode(SyntaxReader& r, PyObject* call) {
  const auto& n = r.n();
  PyObject* keywords = r.attr(call, n.keywords);
  if (keywords == nullptr || !PyList_Check(keywords)) return std::nullopt;
  const Py_ssize_t count = PyList_GET_SIZE(keywords);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* kw = PyList_GET_ITEM(keywords, i);
    auto arg = r.opt_str(kw, n.arg);
    if (!arg || *arg != "mode") continue;
    PyObject* value = r.attr(kw, n.value);
    if (value == nullptr || r.kind(value) != NodeKind::Constant) continue;
    PyObject* constant = r.attr(value, n.value);
    if (constant == nullptr) continue;
    if (auto text = r.text_of(constant)) return std::string(*text);
  }
  return std::nullopt;
}

// A validator decorator called with arguments, such as
// `pydantic.field_validator("a", mode="before")`: the callee's last name is
// the kind, its text arguments the fields. None when the callee is no validator.
std::optional<ValidatorSummary> validator_from_call(SyntaxReader& r, PyObject* call) {
  PyObject* func = r.attr(call, r.n().func);
  if (func == nullptr) return std::nullopt;
  std::string dotted = r.dotted_name(func).text;
  if (auto dot = dotted.rfind('.'); dot != std::string::npos) dotted.erase(0, dot + 1);
  if (!is_validator_name(dotted)) return std::nullopt;
  ValidatorSummary rec;
  rec.kind = std::move(dotted);
  rec.fields = validator_call_fields(r, call);
  rec.mode = validator_call_mode(r, call);
  return rec;
}

// One decorator as a validator record without its method name: a bare name
// or attribute names the kind alone; a call also gives fields and mode.
// None for a decorator that names no validator.
std::optional<ValidatorSummary> validator_from_decorator(SyntaxReader& r, PyObject* decorator) {
  const auto& n = r.n();
  const NodeKind kind = r.kind(decorator);
  if (kind == NodeKind::Call) return validator_from_call(r, decorator);
  if (kind != NodeKind::Attribute && kind != NodeKind::Name) return std::nullopt;
  auto text = r.opt_str(decorator, kind == NodeKind::Attribute ? n.attr : n.id);
  if (!text || !is_validator_name(*text)) return std::nullopt;
  ValidatorSummary rec;
  rec.kind.assign(*text);
  return rec;
}

// Appends a record for each validator decorator of a method statement (plain
// or async); other statements add nothing.
void collect_method_validators(SyntaxReader& r, PyObject* stmt, std::vector<ValidatorSummary>& records) {
  const auto& n = r.n();
  const NodeKind k = r.kind(stmt);
  if (k != NodeKind::FunctionDef && k != NodeKind::AsyncFunctionDef) return;
  auto method = r.opt_str(stmt, n.name);
  PyObject* decorators = r.attr(stmt, n.decorator_list);
  if (!method || decorators == nullptr || !PyList_Check(decorators)) return;
  const Py_ssize_t count = PyList_GET_SIZE(decorators);
  for (Py_ssize_t d = 0; d < count; ++d) {
    auto rec = validator_from_decorator(r, PyList_GET_ITEM(decorators, d));
    if (!rec) continue;
    rec->name.assign(*method);
    records.push_back(std::move(*rec));
  }
}

// Summary order: method name, then kind, then mode.
bool validator_before(const ValidatorSummary& a, const ValidatorSummary& b) {
  if (a.name != b.name) return a.name < b.name;
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.mode < b.mode;  // absent sorts before any text
}

// The records as the summary's JSON array, in their present order.
AtlasResult<std::string> validators_json(const std::vector<ValidatorSummary>& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ValidatorSummary& rec : records) {
    nlohmann::ordered_json obj;
    obj["name"] = rec.name;
    obj["kind"] = rec.kind;
    obj["fields"] = rec.fields;
    obj["mode"] = optional_text(rec.mode);
    list.push_back(std::move(obj));
  }
  return to_json(list, "pydantic_validators_summary");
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
  PyObject* body = r.attr(class_node, r.n().body);
  if (body == nullptr || !PyList_Check(body)) return std::nullopt;
  std::vector<ValidatorSummary> records;
  const Py_ssize_t count = PyList_GET_SIZE(body);
  for (Py_ssize_t i = 0; i < count; ++i) collect_method_validators(r, PyList_GET_ITEM(body, i), records);
  if (records.empty()) return std::nullopt;
  std::stable_sort(records.begin(), records.end(), validator_before);
  auto text = validators_json(records);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

}  // namespace qorra_atlas::parser
