// Reading the interpreter's syntax tree: the node kind, attribute reads
// (plain, as text, as integer) and the dotted text of a name or attribute
// chain. Every extractor of the parser reads the tree only through these.
//
// A SyntaxReader belongs to one PythonParser. It holds the interned attribute
// names, the `ast` module's parse function and a table from node types to
// kinds, so that the hot loop never builds a Python string it does not keep.
// Create, use and destroy it with the interpreter lock held, on one thread.
//
// Borrowing: attribute reads return borrowed pointers. A node's fields live
// in its instance dictionary, so they stay valid for as long as the tree is
// alive; the rare value that had to be computed is kept alive by the reader
// until `end_tree()`.
//
// Errors: a read that fails the file returns AtlasError::Parse with an empty
// path. A read whose failure only means "absent" drops the Python error,
// except a KeyboardInterrupt or SystemExit: those are stashed and restored by
// the parser so that they stop the scan (see `interrupted()`).
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorra_core/error.hpp"
#include "qorra_core/py_ref.hpp"

namespace qorra_atlas::parser {

// The node types the parser distinguishes; every other type is Other.
enum class NodeKind : std::uint8_t {
  Other,
  Module,
  FunctionDef,
  AsyncFunctionDef,
  ClassDef,
  Return,
  Assign,
  AugAssign,
  AnnAssign,
  For,
  AsyncFor,
  While,
  If,
  With,
  AsyncWith,
  Raise,
  Try,
  TryStar,
  Import,
  ImportFrom,
  Expr,
  BoolOp,
  BinOp,
  UnaryOp,
  Lambda,
  IfExp,
  Dict,
  Set,
  ListComp,
  SetComp,
  DictComp,
  GeneratorExp,
  Await,
  Yield,
  YieldFrom,
  Compare,
  Call,
  Constant,
  Attribute,
  Subscript,
  Name,
  List,
  Tuple,
  Count_,
};

// The type name of a kind ("Name", "Attribute", ...); "" for Other.
std::string_view node_kind_name(NodeKind kind);

// How deep the parser's own walks may nest before a file fails. Trees from
// ast.parse stay well below this at the interpreter's default recursion
// limit; the bound keeps a file built for depth from exhausting the stack.
inline constexpr int kMaxNesting = 2000;

struct DottedName {
  std::string text;
  bool is_attribute = false;
};

class SyntaxReader {
 public:
  // Interned attribute names, one per field the parser reads.
  struct Names {
    PyObject *body, *targets, *value, *id, *attr, *func, *args, *keywords, *arg, *lineno, *end_lineno, *name,
        *decorator_list, *names, *module, *level, *asname, *bases, *slice, *elts, *left, *right, *operand, *values,
        *comparators, *test, *orelse, *iter, *target, *items, *context_expr, *finalbody, *handlers, *exc, *elt, *key,
        *annotation, *posonlyargs, *defaults, *kwonlyargs, *kw_defaults, *vararg, *kwarg, *fields_;
  };

  // Imports `ast`. Failure: Parse (empty path) "Failed to import Python ast module: {err}".
  static qorra_core::AtlasResult<std::unique_ptr<SyntaxReader>> create();
  ~SyntaxReader();
  SyntaxReader(const SyntaxReader&) = delete;
  SyntaxReader& operator=(const SyntaxReader&) = delete;

  const Names& n() const { return names_; }
  PyObject* ast_parse() const { return ast_parse_.get(); }

  // The node's kind, from its type (cannot fail).
  NodeKind kind(PyObject* node);
  // True for instances of the `ast` module's node classes.
  bool is_ast_node(PyObject* node) { return slot(Py_TYPE(node)).ast_node; }
  // `__name__` of the node's type.
  static std::string_view type_name(PyObject* node);

  // Plain read: the value (borrowed), or null when it cannot be read (error dropped).
  PyObject* attr(PyObject* node, PyObject* name);
  // Plain read that fails with the interpreter's error text ("{class}: {str}").
  qorra_core::AtlasResult<PyObject*> attr_or_error_text(PyObject* node, PyObject* name, std::string& error_text);

  // `get_str_attr`: view of the text (valid as long as the tree), or the
  // "Failed to get attribute '{name}': {err}" / "Failed to extract string from '{name}': {err}" error.
  qorra_core::AtlasResult<std::string_view> get_str(PyObject* node, PyObject* name);
  // Optional form: the text, or none with the error dropped.
  std::optional<std::string_view> opt_str(PyObject* node, PyObject* name);
  // `get_int_attr`: "Failed to get attribute '{name}': {err}" / "Failed to extract int from '{name}': {err}".
  qorra_core::AtlasResult<std::int64_t> get_int(PyObject* node, PyObject* name);
  std::optional<std::int64_t> opt_int(PyObject* node, PyObject* name);

  // A Python str as a UTF-8 view; none (error dropped) for any other object
  // or a str that has no UTF-8 form (lone surrogates).
  std::optional<std::string_view> text_of(PyObject* obj);

  // Dotted text of a name or attribute chain, and whether the node is an
  // attribute access. a.b.c -> "a.b.c"; f().x.y -> "x.y"; anything else -> "".
  DottedName dotted_name(PyObject* node);
  // Same text, appended to `out`; returns the is-attribute flag.
  bool append_dotted_name(PyObject* node, std::string& out);

  // ast.dump(node) computed natively (same text as the interpreter's function),
  // or Parse "Failed to get repr for expression: {err}".
  qorra_core::AtlasResult<std::string> dump(PyObject* node);

  // The pending Python error as "{qualified class name}: {str()}". Clears it
  // (stashing an interrupt). Must only be called when an error is set.
  std::string take_error_text();
  // Clears the pending error, if any, stashing an interrupt.
  void drop_error();
  // A KeyboardInterrupt or SystemExit was raised during this tree's reads.
  bool interrupted() const { return static_cast<bool>(stash_type_); }
  // Sets the stashed interrupt as the pending Python error again.
  void restore_interrupt();
  // Drops values kept alive for the current tree. Call when a parse ends.
  void end_tree();

  // Nesting bound for recursive walks.
  class [[nodiscard]] Nest {
   public:
    explicit Nest(SyntaxReader& r) : r_(r), ok_(++r.depth_ <= kMaxNesting) {}
    ~Nest() { --r_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    SyntaxReader& r_;
    bool ok_;
  };
  static qorra_core::AtlasError too_deep();

 private:
  SyntaxReader() = default;
  struct TypeSlot {
    PyTypeObject* type = nullptr;
    NodeKind kind = NodeKind::Other;
    bool ast_node = false;  // a class of the `ast` module: fields live in the instance dict
    int fields = -1;        // index into field_specs_, -1 until first needed
  };
  struct FieldSpec {
    std::vector<std::pair<qorra_core::PyRef, bool>> fields;  // name, class default is None
  };
  TypeSlot& slot(PyTypeObject* type);
  TypeSlot& insert_slot(PyTypeObject* type, NodeKind kind, bool ast_node);
  bool dump_into(PyObject* obj, std::string& out, std::string& error);
  const FieldSpec* field_spec(TypeSlot& s, PyObject* node, std::string& error);

  Names names_{};
  std::vector<qorra_core::PyRef> owned_;  // interned names and type references
  qorra_core::PyRef ast_parse_;
  qorra_core::PyRef ast_base_;  // ast.AST
  std::array<TypeSlot, 512> types_{};
  std::size_t type_count_ = 0;
  std::vector<FieldSpec> field_specs_;
  std::vector<qorra_core::PyRef> kept_;
  qorra_core::PyRef stash_type_, stash_value_, stash_tb_;
  int depth_ = 0;
};

}  // namespace qorra_atlas::parser
