/*
 * Reads Python ast nodes for the extractors under the interpreter lock, with fast paths that skip
 * generic attribute lookup. create imports ast, keeps ast.parse and ast.AST, interns every field
 * name once into names_, and records each node class of the module in an open-addressed table from
 * type pointer to NodeKind; other classes are added when first met. attr reads the instance dict
 * directly for recorded ast classes and otherwise asks the interpreter, keeping new references in
 * kept_ until end_tree clears them. Interpreter errors become text or are dropped, but a
 * KeyboardInterrupt or SystemExit is stashed for restore_interrupt.
 */
#include "qorra_atlas/parser/syntax_access.hpp"

#include <cstring>

#include <fmt/format.h>

namespace qorra_atlas::parser {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;
using qorra_core::PyRef;

namespace {

// Index i holds the class name of NodeKind i; entry 0 is never matched, because kind_by_name
// starts at 1.
constexpr std::string_view kKindNames[] = {
    "",          "Module",   "FunctionDef",  "AsyncFunctionDef", "ClassDef",  "Return",   "Assign",   "AugAssign",
    "AnnAssign", "For",      "AsyncFor",     "While",            "If",        "With",     "AsyncWith", "Raise",
    "Try",       "TryStar",  "Import",       "ImportFrom",       "Expr",      "BoolOp",   "BinOp",    "UnaryOp",
    "Lambda",    "IfExp",    "Dict",         "Set",              "ListComp",  "SetComp",  "DictComp", "GeneratorExp",
    "Await",     "Yield",    "YieldFrom",    "Compare",          "Call",      "Constant", "Attribute", "Subscript",
    "Name",      "List",     "Tuple",
};
// Adding a NodeKind without a name here fails to compile.
static_assert(std::size(kKindNames) == static_cast<std::size_t>(NodeKind::Count_));

// A linear scan, paid once per type, since slot caches the kind in the table.
NodeKind kind_by_name(std::string_view name) {
  for (std::size_t i = 1; i < std::size(kKindNames); ++i) {
    if (kKindNames[i] == name) return static_cast<NodeKind>(i);
  }
  return NodeKind::Other;
}

std::string_view type_name_of(PyTypeObject* type) {
  std::string_view name = type->tp_name;
  // A heap type's tp_name is its __name__; a static type's carries its module.
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  }
  return name;
}

// Gives an empty view when conversion fails, clearing the error; the view points into the str's
// own UTF-8 buffer, so it lives as long as the object.
std::string_view utf8_of_name(PyObject* name) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return {data, static_cast<std::size_t>(size)};
}

// The low four bits of the address are shifted off before the multiply, so aligned type addresses
// spread over the slots.
std::size_t type_hash(PyTypeObject* type) { return (reinterpret_cast<std::uintptr_t>(type) >> 4) * 2654435761u; }

}  // namespace

// Out-of-range kinds give an empty name.
std::string_view node_kind_name(NodeKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kKindNames) ? kKindNames[i] : std::string_view{};
}

AtlasResult<std::unique_ptr<SyntaxReader>> SyntaxReader::create() {
  std::unique_ptr<SyntaxReader> r(new SyntaxReader());
  PyRef ast = PyRef::steal(PyImport_ImportModule("ast"));
  if (!ast) {
    return std::unexpected(
        AtlasError::parse({}, fmt::format("Failed to import Python ast module: {}", r->take_error_text())));
  }
  r->ast_parse_ = PyRef::steal(PyObject_GetAttrString(ast.get(), "parse"));
  r->ast_base_ = PyRef::steal(PyObject_GetAttrString(ast.get(), "AST"));
  // ast.AST must be a type because it is later cast to PyTypeObject for subtype checks and in
  // dump_into.
  if (!r->ast_parse_ || !r->ast_base_ || !PyType_Check(r->ast_base_.get())) {
    std::string err = PyErr_Occurred() ? r->take_error_text() : std::string("TypeError: ast.AST is not a type");
    return std::unexpected(AtlasError::parse({}, fmt::format("Failed to import Python ast module: {}", err)));
  }

  // Each pointer must sit at the same index as its text; the asserts below compare counts only.
  PyObject** const slots[] = {
      &r->names_.body,        &r->names_.targets,     &r->names_.value,        &r->names_.id,
      &r->names_.attr,        &r->names_.func,        &r->names_.args,         &r->names_.keywords,
      &r->names_.arg,         &r->names_.lineno,      &r->names_.end_lineno,   &r->names_.name,
      &r->names_.decorator_list, &r->names_.names,    &r->names_.module,       &r->names_.level,
      &r->names_.asname,      &r->names_.bases,       &r->names_.slice,        &r->names_.elts,
      &r->names_.left,        &r->names_.right,       &r->names_.operand,      &r->names_.values,
      &r->names_.comparators, &r->names_.test,        &r->names_.orelse,       &r->names_.iter,
      &r->names_.target,      &r->names_.items,       &r->names_.context_expr, &r->names_.finalbody,
      &r->names_.handlers,    &r->names_.exc,         &r->names_.elt,          &r->names_.key,
      &r->names_.annotation,  &r->names_.posonlyargs, &r->names_.defaults,     &r->names_.kwonlyargs,
      &r->names_.kw_defaults, &r->names_.vararg,      &r->names_.kwarg,        &r->names_.fields_,
  };
  const char* const texts[] = {
      "body",       "targets",     "value",    "id",          "attr",     "func",         "args",
      "keywords",   "arg",         "lineno",   "end_lineno",  "name",     "decorator_list", "names",
      "module",     "level",       "asname",   "bases",       "slice",    "elts",         "left",
      "right",      "operand",     "values",   "comparators", "test",     "orelse",       "iter",
      "target",     "items",       "context_expr", "finalbody", "handlers", "exc",        "elt",
      "key",        "annotation",  "posonlyargs", "defaults", "kwonlyargs", "kw_defaults", "vararg",
      "kwarg",      "_fields",
  };
  static_assert(std::size(slots) == std::size(texts));
  // Names must consist of exactly these pointers, so a field added to it without a text here fails
  // to compile.
  static_assert(sizeof(Names) == sizeof(PyObject*) * std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    // The reference kept in owned_ keeps the borrowed pointer in names_ valid for the reader's
    // whole life.
    PyRef s = PyRef::steal(PyUnicode_InternFromString(texts[i]));
    if (!s) {
      return std::unexpected(
          AtlasError::parse({}, fmt::format("Failed to import Python ast module: {}", r->take_error_text())));
    }
    *slots[i] = s.get();
    r->owned_.push_back(std::move(s));
  }

  // Every node class of the module; their fields live in the instance dict.
  PyObject* dict = PyModule_GetDict(ast.get());
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (dict && PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyType_Check(value)) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(value);
    if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(r->ast_base_.get()))) continue;
    // Only these module classes are marked ast_node, which enables attr's direct dict read; types
    // first met through slot get false.
    r->insert_slot(type, kind_by_name(type_name_of(type)), true);
  }
  return r;
}

SyntaxReader::~SyntaxReader() = default;

// Linear probing on type_hash; the returned slot is either the stored one or a scratch slot.
SyntaxReader::TypeSlot& SyntaxReader::insert_slot(PyTypeObject* type, NodeKind kind, bool ast_node) {
  static thread_local TypeSlot scratch;
  // Keep the table sparse so probes stay short; a full table still answers.
  if (type_count_ * 4 >= types_.size() * 3) {
    scratch = TypeSlot{type, kind, false, -1};
    return scratch;
  }
  std::size_t i = type_hash(type) % types_.size();
  while (types_[i].type != nullptr && types_[i].type != type) i = (i + 1) % types_.size();
  if (types_[i].type == nullptr) {
    // Holding the type keeps its address from being reused by another type.
    owned_.push_back(PyRef::borrow(reinterpret_cast<PyObject*>(type)));
    types_[i] = TypeSlot{type, kind, ast_node, -1};
    ++type_count_;
  }
  return types_[i];
}

// An unknown type is added with its kind looked up by class name and ast_node false.
SyntaxReader::TypeSlot& SyntaxReader::slot(PyTypeObject* type) {
  std::size_t i = type_hash(type) % types_.size();
  while (true) {
    TypeSlot& s = types_[i];
    if (s.type == type) return s;
    if (s.type == nullptr) break;
    i = (i + 1) % types_.size();
  }
  return insert_slot(type, kind_by_name(type_name_of(type)), false);
}

NodeKind SyntaxReader::kind(PyObject* node) { return slot(Py_TYPE(node)).kind; }

std::string_view SyntaxReader::type_name(PyObject* node) { return type_name_of(Py_TYPE(node)); }

// The dict path returns a pointer borrowed from the node's dict; the slow path's new reference is
// held in kept_ until end_tree. A missing attribute and a failed lookup both give null, with the
// error dropped.
PyObject* SyntaxReader::attr(PyObject* node, PyObject* name) {
  if (slot(Py_TYPE(node)).ast_node) {
    PyObject** dp = _PyObject_GetDictPtr(node);
    if (dp != nullptr && *dp != nullptr) {
      PyObject* v = PyDict_GetItemWithError(*dp, name);
      if (v != nullptr) return v;
      if (PyErr_Occurred()) {
        drop_error();
        return nullptr;
      }
    }
  }
  PyObject* v = nullptr;
  const int rc = _PyObject_LookupAttr(node, name, &v);
  if (rc < 0) {
    drop_error();
    return nullptr;
  }
  if (rc == 0) return nullptr;
  kept_.push_back(PyRef::steal(v));
  return v;
}

// On absence the attribute is asked for again so the interpreter sets its own error, whose text
// goes to error_text; the returned AtlasError is empty and callers build the message.
AtlasResult<PyObject*> SyntaxReader::attr_or_error_text(PyObject* node, PyObject* name, std::string& error_text) {
  if (PyObject* v = attr(node, name)) return v;
  // Absent: ask again the slow way for the interpreter's own message.
  PyObject* v = PyObject_GetAttr(node, name);
  if (v != nullptr) {
    kept_.push_back(PyRef::steal(v));
    return v;
  }
  error_text = take_error_text();
  return std::unexpected(AtlasError{});
}

// The view points into the str's UTF-8 buffer, valid while the node, or kept_, holds the value.
AtlasResult<std::string_view> SyntaxReader::get_str(PyObject* node, PyObject* name) {
  std::string err;
  auto v = attr_or_error_text(node, name, err);
  if (!v) {
    return std::unexpected(AtlasError::parse({}, fmt::format("Failed to get attribute '{}': {}", utf8_of_name(name), err)));
  }
  if (!PyUnicode_Check(*v)) {
    return std::unexpected(AtlasError::parse(
        {}, fmt::format("Failed to extract string from '{}': TypeError: '{}' object cannot be cast as 'str'",
                        utf8_of_name(name), type_name(*v))));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(*v, &size);
  if (data == nullptr) {
    return std::unexpected(AtlasError::parse(
        {}, fmt::format("Failed to extract string from '{}': {}", utf8_of_name(name), take_error_text())));
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

// Absent, non-str or unconvertible values all give nullopt with no pending error.
std::optional<std::string_view> SyntaxReader::opt_str(PyObject* node, PyObject* name) {
  PyObject* v = attr(node, name);
  if (v == nullptr) return std::nullopt;
  return text_of(v);
}

std::optional<std::string_view> SyntaxReader::text_of(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    drop_error();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

AtlasResult<std::int64_t> SyntaxReader::get_int(PyObject* node, PyObject* name) {
  std::string err;
  auto v = attr_or_error_text(node, name, err);
  if (!v) {
    return std::unexpected(AtlasError::parse({}, fmt::format("Failed to get attribute '{}': {}", utf8_of_name(name), err)));
  }
  // A non-int value raises TypeError and a too-large one OverflowError; both are reported as
  // extraction failures.
  const long long n = PyLong_AsLongLong(*v);
  if (n == -1 && PyErr_Occurred()) {
    return std::unexpected(
        AtlasError::parse({}, fmt::format("Failed to extract int from '{}': {}", utf8_of_name(name), take_error_text())));
  }
  return static_cast<std::int64_t>(n);
}

std::optional<std::int64_t> SyntaxReader::opt_int(PyObject* node, PyObject* name) {
  PyObject* v = attr(node, name);
  if (v == nullptr) return std::nullopt;
  const long long n = PyLong_AsLongLong(v);
  if (n == -1 && PyErr_Occurred()) {
    drop_error();
    return std::nullopt;
  }
  return static_cast<std::int64_t>(n);
}

DottedName SyntaxReader::dotted_name(PyObject* node) {
  DottedName out;
  out.is_attribute = append_dotted_name(node, out.text);
  return out;
}

// For a.b.c, an Attribute "c" over Attribute "b" over Name "a", the walk collects "c", "b", finds
// base "a" and writes "a.b.c". If the chain ends in anything but a Name, as in f().x, only "x" is
// written, and the result is still true.
bool SyntaxReader::append_dotted_name(PyObject* node, std::string& out) {
  const NodeKind k = kind(node);
  if (k == NodeKind::Name) {
    if (auto id = opt_str(node, names_.id)) out.append(*id);
    return false;
  }
  if (k != NodeKind::Attribute) return false;
  // Walk down the chain (iteratively: a chain may be arbitrarily long), then
  // write it outermost-last.
  std::string_view attrs_inline[16];
  // The first 16 names are stored inline; longer chains spill into the vector.
  std::vector<std::string_view> attrs_more;
  std::size_t count = 0;
  std::optional<std::string_view> base;
  PyObject* cur = node;
  while (true) {
    const std::string_view a = opt_str(cur, names_.attr).value_or(std::string_view{});
    if (count < std::size(attrs_inline)) {
      attrs_inline[count] = a;
    } else {
      attrs_more.push_back(a);
    }
    ++count;
    PyObject* v = attr(cur, names_.value);
    if (v == nullptr) break;
    const NodeKind vk = kind(v);
    if (vk == NodeKind::Attribute) {
      cur = v;
      continue;
    }
    if (vk == NodeKind::Name) base = opt_str(v, names_.id).value_or(std::string_view{});
    break;
  }
  auto at = [&](std::size_t i) { return i < std::size(attrs_inline) ? attrs_inline[i] : attrs_more[i - std::size(attrs_inline)]; };
  if (base) {
    out.append(*base);
    out.push_back('.');
  }
  // Walks from count-1 down to 0, so the outermost name comes last.
  for (std::size_t i = count; i-- > 0;) {
    out.append(at(i));
    if (i != 0) out.push_back('.');
  }
  return true;
}

// Reads the node class's _fields and, for each field name, whether its class attribute is None;
// the index of the new spec is stored in the slot only when the slot belongs to the node's own
// type.
const SyntaxReader::FieldSpec* SyntaxReader::field_spec(TypeSlot& s, PyObject* node, std::string& error) {
  if (s.fields >= 0 && s.type == Py_TYPE(node)) return &field_specs_[static_cast<std::size_t>(s.fields)];
  FieldSpec spec;
  PyRef fields = PyRef::steal(PyObject_GetAttr(node, names_.fields_));
  if (!fields) {
    error = take_error_text();
    return nullptr;
  }
  PyRef seq = PyRef::steal(PySequence_Fast(fields.get(), "_fields must be a sequence"));
  if (!seq) {
    error = take_error_text();
    return nullptr;
  }
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(node));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* fname = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyUnicode_Check(fname)) {
      error = fmt::format("TypeError: attribute name must be string, not '{}'", type_name(fname));
      return nullptr;
    }
    // An optional field carries None as its class default; a None value of
    // such a field is left out of the dump.
    PyObject* cls_value = nullptr;
    const int rc = _PyObject_LookupAttr(cls, fname, &cls_value);
    if (rc < 0) drop_error();
    const bool class_none = rc > 0 && cls_value == Py_None;
    Py_XDECREF(cls_value);
    spec.fields.emplace_back(PyRef::borrow(fname), class_none);
  }
  field_specs_.push_back(std::move(spec));
  const int index = static_cast<int>(field_specs_.size() - 1);
  if (s.type == Py_TYPE(node)) s.fields = index;
  return &field_specs_.back();
}

// Writes ast.dump-like text: an AST node as ClassName(field=value, ...), a list in brackets,
// anything else by repr. Returns false with error set, or with error empty when the tree is too
// deep.
bool SyntaxReader::dump_into(PyObject* obj, std::string& out, std::string& error) {
  Nest nest(*this);
  if (!nest) {
    error.clear();  // empty: too deep, not an interpreter error
    return false;
  }
  if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(ast_base_.get()))) {
    TypeSlot& s = slot(Py_TYPE(obj));
    const FieldSpec* spec = field_spec(s, obj, error);
    if (spec == nullptr) return false;
    out.append(type_name(obj));
    out.push_back('(');
    bool first = true;
    for (const auto& [fname, class_none] : spec->fields) {
      PyObject* value = nullptr;
      // The direct dict read is used only for classes marked ast_node; others go straight to the
      // generic lookup.
      PyObject** dp = s.ast_node ? _PyObject_GetDictPtr(obj) : nullptr;
      if (dp != nullptr && *dp != nullptr) value = PyDict_GetItemWithError(*dp, fname.get());
      if (value == nullptr) {
        if (PyErr_Occurred()) {
          error = take_error_text();
          return false;
        }
        const int rc = _PyObject_LookupAttr(obj, fname.get(), &value);
        if (rc < 0) {
          error = take_error_text();
          return false;
        }
        if (rc == 0) continue;  // a missing field is left out
        kept_.push_back(PyRef::steal(value));
      }
      if (value == Py_None && class_none) continue;
      if (!first) out.append(", ");
      first = false;
      out.append(utf8_of_name(fname.get()));
      out.push_back('=');
      if (!dump_into(value, out, error)) return false;
    }
    out.push_back(')');
    return true;
  }
  if (PyList_Check(obj)) {
    out.push_back('[');
    const Py_ssize_t n = PyList_GET_SIZE(obj);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i != 0) out.append(", ");
      if (!dump_into(PyList_GET_ITEM(obj, i), out, error)) return false;
    }
    out.push_back(']');
    return true;
  }
  // Plain values use repr, so a str x gives 'x' with quotes and None gives None.
  PyRef repr = PyRef::steal(PyObject_Repr(obj));
  if (!repr) {
    error = take_error_text();
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(repr.get(), &size);
  if (data == nullptr) {
    error = take_error_text();
    return false;
  }
  out.append(data, static_cast<std::size_t>(size));
  return true;
}

AtlasResult<std::string> SyntaxReader::dump(PyObject* node) {
  std::string out;
  std::string error;
  if (!dump_into(node, out, error)) {
    // An empty error means the nesting limit was hit rather than an interpreter error.
    if (error.empty()) return std::unexpected(too_deep());
    return std::unexpected(AtlasError::parse({}, fmt::format("Failed to get repr for expression: {}", error)));
  }
  return out;
}

// Takes and clears the pending error, giving "QualName: str(value)"; with nothing pending it gives
// a SystemError text instead.
std::string SyntaxReader::take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return "SystemError: no exception set";
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text;
  {
    // Falls back to the short tp_name when the qualified name cannot be read.
    PyRef qual = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
    if (qual) {
      text.append(utf8_of_name(qual.get()));
    } else {
      PyErr_Clear();
      text.append(type_name_of(reinterpret_cast<PyTypeObject*>(type)));
    }
    text.append(": ");
    PyRef str = value ? PyRef::steal(PyObject_Str(value)) : PyRef();
    if (str) {
      text.append(utf8_of_name(str.get()));
    } else {
      PyErr_Clear();
      text.append("<exception str() failed>");
    }
  }
  const bool interrupt = PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt) ||
                         PyErr_GivenExceptionMatches(type, PyExc_SystemExit);
  // Only the first interrupt is kept; later ones are dropped, so restore_interrupt raises the
  // earliest.
  if (interrupt && !stash_type_) {
    stash_type_ = PyRef::steal(type);
    stash_value_ = PyRef::steal(value);
    stash_tb_ = PyRef::steal(tb);
  } else {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
  return text;
}

// Ordinary errors are cleared; an interrupt goes through take_error_text so that it is stashed
// rather than lost.
void SyntaxReader::drop_error() {
  PyObject* type = PyErr_Occurred();
  if (type == nullptr) return;
  if (PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt) ||
      PyErr_GivenExceptionMatches(type, PyExc_SystemExit)) {
    (void)take_error_text();
    return;
  }
  PyErr_Clear();
}

// Hands the stash over as the pending error; the stash is then empty, so a second call does
// nothing.
void SyntaxReader::restore_interrupt() {
  if (!stash_type_) return;
  PyErr_Restore(stash_type_.release(), stash_value_.release(), stash_tb_.release());
}

// Dropping kept_ invalidates every pointer that attr returned through its slow path; depth_ is
// reset for the next tree.
void SyntaxReader::end_tree() {
  kept_.clear();
  depth_ = 0;
}

// Reports kMaxNesting as the limit that Nest enforces.
AtlasError SyntaxReader::too_deep() {
  return AtlasError::parse({}, fmt::format("Syntax tree nested too deeply (more than {} levels)", kMaxNesting));
}

}  // namespace qorra_atlas::parser
