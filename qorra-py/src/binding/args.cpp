/*
 * Turns a Python call into native values for the bound methods. Args::parse fills one borrowed
 * slot per Signature parameter, first from positionals and then from keywords. Extra keywords go
 * into a dict when the signature takes **kwargs, and the required parameters are checked last.
 * Typed accessors (str, u64, boolean, str_list and their optional or fallback forms) convert a
 * slot. Through named(), they prefix a TypeError with the argument's name. The kwarg_* readers
 * convert entries of the extra-keyword dict and treat None as absent. Every failure leaves a
 * Python exception set and returns false or py_error(), with messages worded like the
 * interpreter's.
 */
#include "qorra_native/args.hpp"

#include <fmt/format.h>

namespace qorra_native {

using qorra_core::PyRef;

namespace {

void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' (the interpreter's own way of listing names).
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// A key that cannot be read as UTF-8, such as a non-str key, has its error cleared and simply
// matches no parameter. It then falls through to the unexpected-keyword path. The comparison uses
// the explicit size, so it compares the whole text.
bool key_equals(PyObject* key, const std::string& name) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(utf8, static_cast<std::size_t>(size)) == name;
}

}  // namespace

// Prefers the type's qualified name, as the interpreter's own messages do. If that or its UTF-8
// form fails, the error is cleared and tp_name is used, so this never leaves an exception set.
std::string type_qualname(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (name) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
      return std::string(utf8, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  return Py_TYPE(obj)->tp_name;
}

void raise_cast_error(PyObject* obj, std::string_view target) {
  raise_type_error(fmt::format("'{}' object cannot be cast as '{}'", type_qualname(obj), target));
}

// Only a pending TypeError is rewritten: "'int' object cannot be cast as 'str'" becomes "argument
// 'query': 'int' object cannot be cast as 'str'". Other exceptions, such as an OverflowError from
// to_u64, pass through unchanged and unnamed.
void name_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing makes value an exception instance, so that its str() is the message text rather
  // than a raw argument.
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_tb = PyRef::steal(tb);
  PyRef text = PyRef::steal(owned_value ? PyObject_Str(owned_value.get()) : nullptr);
  const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (message == nullptr) {
    PyErr_Clear();
    message = "";
  }
  PyRef renamed = PyRef::steal(PyUnicode_FromFormat("argument '%s': %s", name, message));
  if (!renamed) return;  // out of memory: that error is now set
  PyErr_SetObject(PyExc_TypeError, renamed.get());
}

// Any str, including subclasses, is accepted. The view points into the object's cached UTF-8
// buffer and stays valid only while obj is alive, which here means while the caller's argument or
// dict holds it.
PyResult<std::string_view> to_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    raise_cast_error(obj, "str");
    return py_error();
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return py_error();  // lone surrogate: the interpreter's UnicodeEncodeError
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

// PyNumber_Index accepts int and objects with __index__, and rejects float with a TypeError. A
// negative value, or one above 2^64-1, raises OverflowError. Because -1 cast to unsigned long long
// is also the valid value 2^64-1, the sentinel only means failure when an error is actually set.
PyResult<std::uint64_t> to_u64(PyObject* obj) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return py_error();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py_error();
  return static_cast<std::uint64_t>(value);
}

// Only True and False pass; 0, 1 and other truthy objects raise a cast error.
PyResult<bool> to_bool(PyObject* obj) {
  if (!PyBool_Check(obj)) {
    raise_cast_error(obj, "bool");
    return py_error();
  }
  return obj == Py_True;
}

// "replace" turns invalid UTF-8 bytes into U+FFFD instead of failing, so converting a native text
// to Python only fails for lack of memory.
PyRef to_py(std::string_view text) {
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}
PyRef to_py_u64(std::uint64_t value) { return PyRef::steal(PyLong_FromUnsignedLongLong(value)); }
PyRef to_py_i64(std::int64_t value) { return PyRef::steal(PyLong_FromLongLong(value)); }

// ---- matching a call to its parameters ----

bool Args::too_many_positional(Py_ssize_t nargs) const {
  // Example: with two parameters, one of them required, a call with three gives "takes from 1 to 2
  // positional arguments but 3 were given". If all parameters are required it reads "takes 2
  // positional arguments".
  const std::size_t n = sig_->params.size();
  if (static_cast<std::size_t>(nargs) <= n) return false;
  const char* verb = nargs == 1 ? "was" : "were";
  if (sig_->required == n) {
    raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given", sig_->display_name, n,
                                 nargs, verb));
  } else {
    raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                 sig_->display_name, sig_->required, n, nargs, verb));
  }
  return true;
}

// Each keyword is compared against every parameter name. A parameter already filled by a
// positional (index below nargs) or by an earlier keyword raises "multiple values". An unknown
// name goes into the kwargs dict if the signature allows it, and otherwise raises.
bool Args::take_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs) {
  const auto& params = sig_->params;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!key_equals(key, params[i].name)) continue;
    if (static_cast<Py_ssize_t>(i) < nargs || slots_[i] != nullptr) {
      raise_type_error(fmt::format("{} got multiple values for argument '{}'", sig_->display_name, params[i].name));
      return false;
    }
    slots_[i] = value;
    return true;
  }
  if (sig_->var_kwargs) {
    if (!kwargs_) {
      kwargs_ = PyRef::steal(PyDict_New());
      if (!kwargs_) return false;
    }
    return PyDict_SetItem(kwargs_.get(), key, value) == 0;
  }
  // If the key cannot be turned into text, the error from that conversion is left set instead of
  // the unexpected-keyword message.
  PyRef text = PyRef::steal(PyObject_Str(key));
  const char* name = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (name == nullptr) return false;
  raise_type_error(fmt::format("{} got an unexpected keyword argument '{}'", sig_->display_name, name));
  return false;
}

// Only the first `required` slots are checked, so a Signature must list its required parameters
// first. Two missing give "missing 2 required positional arguments: 'a' and 'b'".
bool Args::check_missing() const {
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < sig_->required; ++i) {
    if (slots_[i] == nullptr) missing.push_back(sig_->params[i].name);
  }
  if (missing.empty()) return true;
  raise_type_error(fmt::format("{} missing {} required positional argument{}: {}", sig_->display_name,
                               missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing)));
  return false;
}

// Vectorcall form: the keyword values follow the positionals in the same array, hence args[nargs +
// k]. Slots hold borrowed references, so the call's own arguments must outlive this Args.
bool Args::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (too_many_positional(nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!take_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs)) return false;
    }
  }
  return check_missing();
}

// Tuple-and-dict form, used by the constructor path (tp_new). A null tuple counts as zero
// positionals.
bool Args::parse(PyObject* args_tuple, PyObject* kwargs_dict) {
  const Py_ssize_t nargs = args_tuple ? PyTuple_GET_SIZE(args_tuple) : 0;
  if (too_many_positional(nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args_tuple, i);
  if (kwargs_dict != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs_dict, &pos, &key, &value)) {
      if (!take_keyword(key, value, nargs)) return false;
    }
  }
  return check_missing();
}

// ---- converting parameters ----

template <class T>
PyResult<T> Args::named(std::size_t i, PyResult<T> r) const {
  if (!r) name_argument_error(name(i));
  return r;
}

// An absent slot is converted as None, so a missing optional-less str reports "'NoneType' object
// cannot be cast as 'str'" with the argument name.
PyResult<std::string_view> Args::str(std::size_t i) const {
  PyObject* obj = slots_[i] ? slots_[i] : Py_None;
  return named(i, to_str(obj));
}

PyResult<std::optional<std::string_view>> Args::opt_str(std::size_t i) const {
  if (is_none(i)) return std::optional<std::string_view>{};
  auto r = named(i, to_str(slots_[i]));
  if (!r) return py_error();
  return std::optional<std::string_view>{*r};
}

PyResult<std::uint64_t> Args::u64(std::size_t i) const {
  PyObject* obj = slots_[i] ? slots_[i] : Py_None;
  // Checking __index__ first yields the interpreter-style "cannot be interpreted as an integer"
  // message for a float or str. Overflow still comes from to_u64; for example, -1 raises
  // OverflowError without the argument name.
  if (!PyIndex_Check(obj)) {
    raise_type_error(fmt::format("argument '{}': '{}' object cannot be interpreted as an integer", name(i),
                                 type_qualname(obj)));
    return py_error();
  }
  return named(i, to_u64(obj));
}

PyResult<std::optional<std::uint64_t>> Args::opt_u64(std::size_t i) const {
  if (is_none(i)) return std::optional<std::uint64_t>{};
  auto r = u64(i);
  if (!r) return py_error();
  return std::optional<std::uint64_t>{*r};
}

// None or an omitted argument gives the fallback. For example, limit=None with fallback 100 yields
// 100, while limit=5 yields 5.
PyResult<std::uint64_t> Args::u64_or(std::size_t i, std::uint64_t fallback) const {
  if (is_none(i)) return fallback;
  return u64(i);
}

PyResult<bool> Args::boolean(std::size_t i) const {
  PyObject* obj = slots_[i] ? slots_[i] : Py_None;
  return named(i, to_bool(obj));
}

PyResult<std::optional<bool>> Args::opt_bool(std::size_t i) const {
  // Built in place: GCC 12 misreads a moved-in empty optional<bool> as uninitialized.
  if (is_none(i)) return PyResult<std::optional<bool>>(std::in_place, std::nullopt);
  auto r = boolean(i);
  if (!r) return py_error();
  return PyResult<std::optional<bool>>(std::in_place, *r);
}

PyResult<bool> Args::bool_or(std::size_t i, bool fallback) const {
  if (is_none(i)) return fallback;
  return boolean(i);
}

// Any sequence other than str is accepted, such as a list or tuple. Each item must be a str; the
// first non-str item fails the whole call, and the argument name is added to the error.
PyResult<std::vector<std::string>> Args::str_list(std::size_t i) const {
  PyObject* obj = slots_[i] ? slots_[i] : Py_None;
  const auto fail = [&]() -> PyResult<std::vector<std::string>> {
    name_argument_error(name(i));
    return py_error();
  };
  // A str is a sequence of str; taking it as a list of one-letter texts is
  // never what the caller meant.
  if (PyUnicode_Check(obj)) {
    raise_type_error("Can't extract `str` to `Vec`");
    return fail();
  }
  if (!PySequence_Check(obj)) {
    raise_cast_error(obj, "Sequence");
    return fail();
  }
  std::vector<std::string> out;
  const Py_ssize_t hint = PySequence_Size(obj);
  // The length is only a reservation hint, so a sequence whose len() fails is still iterated, with
  // that error cleared.
  if (hint < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(hint));
  }
  PyRef iter = PyRef::steal(PyObject_GetIter(obj));
  if (!iter) return fail();
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    auto text = to_str(item.get());
    if (!text) return fail();
    out.emplace_back(*text);
  }
  // PyIter_Next returns null both at the end and on an error, so an error pending here means
  // iteration failed rather than finished.
  if (PyErr_Occurred()) return fail();
  return out;
}

// ---- keyword readers ----

namespace {
// None is treated as absent, so passing None for a keyword leaves the request default in place.
// The value is borrowed from the dict.
PyObject* lookup(PyObject* kwargs, const char* key) {
  if (kwargs == nullptr) return nullptr;
  PyObject* value = PyDict_GetItemString(kwargs, key);  // borrowed; never raises
  return value == Py_None ? nullptr : value;
}
}  // namespace

// The view points into the dict's str value and is valid while the dict holds it. The callers copy
// it into their request field straight away.
PyResult<std::optional<std::string_view>> kwarg_str(PyObject* kwargs, const char* key) {
  PyObject* value = lookup(kwargs, key);
  if (value == nullptr) return std::optional<std::string_view>{};
  auto r = to_str(value);
  if (!r) return py_error();
  return std::optional<std::string_view>{*r};
}

PyResult<std::optional<bool>> kwarg_bool(PyObject* kwargs, const char* key) {
  PyObject* value = lookup(kwargs, key);
  if (value == nullptr) return PyResult<std::optional<bool>>(std::in_place, std::nullopt);
  auto r = to_bool(value);
  if (!r) return py_error();
  return std::optional<bool>{*r};
}

// Unlike Args::u64 there is no __index__ precheck and no argument name. A float here raises
// PyNumber_Index's own TypeError, and a negative value raises an OverflowError.
PyResult<std::optional<std::uint64_t>> kwarg_u64(PyObject* kwargs, const char* key) {
  PyObject* value = lookup(kwargs, key);
  if (value == nullptr) return std::optional<std::uint64_t>{};
  auto r = to_u64(value);
  if (!r) return py_error();
  return std::optional<std::uint64_t>{*r};
}

}  // namespace qorra_native
