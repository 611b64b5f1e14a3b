// Python classes around native values bound to the thread that created them.
//
// A class is declared as a ClassSpec: its name, doc (with its text
// signature), constructor, repr, and an ordered table of members (methods
// and read-only properties), each declaring the borrow it takes. The layer
// then gives every call the same order of work:
//   1. match the arguments to the member's text signature (TypeError);
//   2. check the receiver's type ("'{type}' object cannot be cast as '{class}'");
//   3. check that the calling thread owns the object (internal fault);
//   4. take the declared borrow, shared or exclusive (RuntimeError);
//   5. run the member, which converts its arguments through Args;
//   6. release the borrow, also when the member failed or threw.
// The native value is created by the constructor, owned by the Python object
// and destroyed with it on its owner thread; an object whose last reference
// goes away on another thread leaks its value on purpose (its resources must
// not be touched from a foreign thread) and reports that as unraisable.
//
// Type objects are created on first use and live until the process ends, as
// do the specs they were made from: declare specs as static constants.
// Everything here needs the interpreter lock.
//
// Declaring a class (the doc of every method starts with its text signature;
// the parameters, their names and which are optional are read from it):
//
//   PyRef search(Engine& e, const Args& args) {
//     auto query = args.str(0);            // "argument 'query': ..." on a bad type
//     if (!query) return {};
//     auto limit = args.u64_or(1, 100);    // omitted or None gives 100
//     if (!limit) return {};
//     // the hits converted, or the AtlasError raised (core_error.hpp)
//     return to_py_or_raise(e.search(*query, *limit), convert);
//   }
//   constexpr Member kMembers[] = {
//       method<Engine, &search>("search", "search($self, query, limit=None)\n--\n\n...", Borrow::Exclusive),
//       property<Engine, &root>("project_root", "Get the project root path."),
//   };
//   const ClassSpec kClass{.module = "qorra_native", .name = "Atlas",
//                          .doc = "Atlas(project_root)\n--\n\n...", .thread_name = "qorra_native::PyAtlas",
//                          .ctor = constructor<Engine, &make>(), .destroy = destroyer<Engine>(),
//                          .repr = repr<Engine, &show>(), .str_is_repr = true, .members = kMembers};
//   int register_atlas_class(PyObject* m) { return add_class(m, kClass); }
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <span>

#include "qorra_core/py_ref.hpp"
#include "qorra_native/args.hpp"

namespace qorra_native {

enum class Borrow : std::uint8_t { Shared, Exclusive };

// Type-erased entry points; `value` is the object's native value.
using MethodFn = qorra_core::PyRef (*)(void* value, const Args& args);
using GetterFn = qorra_core::PyRef (*)(void* value);
using ReprFn = qorra_core::PyRef (*)(void* value);
using CtorFn = void* (*)(const Args& args);  // null with a Python exception set
using DestroyFn = void (*)(void* value);

struct Member {
  enum class Kind : std::uint8_t { Method, Property };
  Kind kind;
  const char* name;
  // Methods: "name($self, ...)\n--\n\n" then the doc text (may be empty).
  // Properties: the doc text alone.
  const char* doc;
  Borrow borrow;
  MethodFn method = nullptr;
  GetterFn getter = nullptr;
};

// A class attribute holding a str constant.
struct ClassAttr {
  const char* name;
  const char* text;
};

struct ClassSpec {
  const char* module;  // "qorra_native": the type is "{module}.{name}"
  const char* name;    // "Atlas"
  // May start with the text signature "Atlas(project_root)\n--\n\n"; required
  // when the class has a constructor (its parameters are read from it).
  const char* doc;
  // Names the type in thread messages ("qorra_native::PyAtlas").
  const char* thread_name;
  CtorFn ctor = nullptr;  // null: instances cannot be created from Python
  DestroyFn destroy = nullptr;
  ReprFn repr = nullptr;        // shared borrow
  bool str_is_repr = false;     // str() gives the same text
  std::span<const Member> members = {};
  std::span<const ClassAttr> attrs = {};
};

// The type object of a class, created on first use. Borrowed; null with an
// exception set if it cannot be created.
PyTypeObject* class_type(const ClassSpec& spec);

// Wraps a native value created in C++ (not through the constructor) in a new
// Python object owned by the calling thread. The value is destroyed if the
// object cannot be allocated.
qorra_core::PyRef wrap_value(const ClassSpec& spec, void* value);

// ---- typed declarations ----

template <class T, qorra_core::PyRef (*F)(T&, const Args&)>
qorra_core::PyRef erase_method(void* value, const Args& args) {
  return F(*static_cast<T*>(value), args);
}
template <class T, qorra_core::PyRef (*F)(T&)>
qorra_core::PyRef erase_getter(void* value) {
  return F(*static_cast<T*>(value));
}
template <class T, std::unique_ptr<T> (*F)(const Args&)>
void* erase_ctor(const Args& args) {
  return F(args).release();
}
template <class T>
void erase_destroy(void* value) {
  delete static_cast<T*>(value);
}

// A method: `F(T& value, const Args& args)` returns a new reference, or null
// with a Python exception set.
template <class T, qorra_core::PyRef (*F)(T&, const Args&)>
constexpr Member method(const char* name, const char* doc, Borrow borrow) {
  return Member{Member::Kind::Method, name, doc, borrow, &erase_method<T, F>, nullptr};
}
// A read-only property (shared borrow).
template <class T, qorra_core::PyRef (*F)(T&)>
constexpr Member property(const char* name, const char* doc) {
  return Member{Member::Kind::Property, name, doc, Borrow::Shared, nullptr, &erase_getter<T, F>};
}
// A constructor: `F(const Args&)` returns the new value, or null with a
// Python exception set.
template <class T, std::unique_ptr<T> (*F)(const Args&)>
constexpr CtorFn constructor() {
  return &erase_ctor<T, F>;
}
template <class T>
constexpr DestroyFn destroyer() {
  return &erase_destroy<T>;
}
template <class T, qorra_core::PyRef (*F)(T&)>
constexpr ReprFn repr() {
  return &erase_getter<T, F>;
}

// Creates a new object of a class around a value made in C++.
template <class T>
qorra_core::PyRef wrap(const ClassSpec& spec, std::unique_ptr<T> value) {
  return wrap_value(spec, value.release());
}

// Test support: the borrow state of an object of a bound class (0 free, >0
// shared borrows, -1 exclusive), or nullopt when it is not one.
std::optional<std::int64_t> borrow_state(PyObject* obj);

}  // namespace qorra_native
