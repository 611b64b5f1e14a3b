// Source-like rendering of the small expressions used as response models and
// Pydantic field types.
#include <fmt/format.h>

#include "qorra_atlas/parser/extract.hpp"

namespace qorra_atlas::parser {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;

namespace {

// Unlike SyntaxReader::attr, which gives null silently, a missing attribute here becomes a parse
// error carrying the interpreter's message.
AtlasResult<PyObject*> required(SyntaxReader& r, PyObject* node, PyObject* name) {
  std::string err;
  auto v = r.attr_or_error_text(node, name, err);
  if (!v) return std::unexpected(AtlasError::parse({}, std::move(err)));
  return *v;
}

// Appends source-like text for node to out; Nest bounds the recursion depth, and kinds not listed
// append nothing yet still succeed.
AtlasResult<void> render_into(SyntaxReader& r, PyObject* node, std::string& out) {
  SyntaxReader::Nest nest(r);
  if (!nest) return std::unexpected(SyntaxReader::too_deep());
  const auto& n = r.n();
  switch (r.kind(node)) {
    case NodeKind::Name:
      if (auto id = r.opt_str(node, n.id)) out.append(*id);
      return {};
    // Only text constants append, and without quotes: Literal["a"] renders as "Literal[a]", while
    // numbers and None add nothing.
    case NodeKind::Constant:
      if (PyObject* v = r.attr(node, n.value)) {
        if (auto text = r.text_of(v)) out.append(*text);
      }
      return {};
    // The dot is written only if the value rendered something: typing.List gives "typing.List",
    // while an attribute whose value renders empty gives just "List".
    case NodeKind::Attribute: {
      const std::string_view attr = r.opt_str(node, n.attr).value_or(std::string_view{});
      PyObject* value = r.attr(node, n.value);
      const std::size_t before = out.size();
      if (value != nullptr) {
        if (auto ok = render_into(r, value, out); !ok) return ok;
      }
      if (out.size() != before) out.push_back('.');
      out.append(attr);
      return {};
    }
    case NodeKind::Subscript: {
      auto value = required(r, node, n.value);
      if (!value) return std::unexpected(std::move(value.error()));
      if (auto ok = render_into(r, *value, out); !ok) return ok;
      auto slice = required(r, node, n.slice);
      if (!slice) return std::unexpected(std::move(slice.error()));
      out.push_back('[');
      // A tuple slice is written comma-separated, so Dict[str, int] renders as "Dict[str, int]".
      if (r.kind(*slice) == NodeKind::Tuple) {
        auto elts = required(r, *slice, n.elts);
        if (!elts) return std::unexpected(std::move(elts.error()));
        if (!PyList_Check(*elts)) {
          return std::unexpected(AtlasError::parse(
              {}, fmt::format("'{}' object cannot be cast as 'list'", SyntaxReader::type_name(*elts))));
        }
        const Py_ssize_t count = PyList_GET_SIZE(*elts);
        for (Py_ssize_t i = 0; i < count; ++i) {
          if (i != 0) out.append(", ");
          if (auto ok = render_into(r, PyList_GET_ITEM(*elts, i), out); !ok) return ok;
        }
      } else {
        if (auto ok = render_into(r, *slice, out); !ok) return ok;
      }
      out.push_back(']');
      return {};
    }
    // The operator is never read: every binary operation renders with " | ", as for int | None
    // giving "int | None".
    case NodeKind::BinOp: {
      auto left = required(r, node, n.left);
      if (!left) return std::unexpected(std::move(left.error()));
      if (auto ok = render_into(r, *left, out); !ok) return ok;
      out.append(" | ");
      auto right = required(r, node, n.right);
      if (!right) return std::unexpected(std::move(right.error()));
      return render_into(r, *right, out);
    }
    default:
      return {};
  }
}

}  // namespace

AtlasResult<std::string> render_expression(SyntaxReader& r, PyObject* node) {
  std::string out;
  if (auto ok = render_into(r, node, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace qorra_atlas::parser
