/*
 * Builds Python types at runtime from a ClassSpec, each wrapping one native value behind a void
 * pointer. class_type creates a spec's type once. It parses each method doc into a Signature, adds
 * the synthetic __repr__/__str__, creates the type, and fills its dict with this file's own method
 * and property descriptors. The resulting ClassData is kept in two registries for the life of the
 * process. Every call reaches run_member, which checks in order the receiver's exact type, the
 * creating thread and a borrow counter, then invokes the member. An object dropped on a thread
 * other than its creator leaks its value and reports it. The registries assume the interpreter
 * lock is held.
 */
#include "qorra_native/bound_class.hpp"

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <structmember.h>

#include "qorra_native/fault.hpp"

namespace qorra_native {

using qorra_core::PyRef;

namespace {

struct ClassData;

// One callable or readable member of a class, with what its calls need.
struct MemberData {
  const Member* member = nullptr;  // null for the synthetic __repr__/__str__
  // Back-pointer to the owning class, used for the receiver check and for names in messages.
  ClassData* cls = nullptr;
  const char* name = nullptr;
  const char* doc = nullptr;
  Borrow borrow = Borrow::Shared;
  std::string qualname;  // "Atlas.search"
  // Empty for properties, because prepare_member returns before parsing one. call_member therefore
  // only runs for methods.
  std::optional<Signature> sig;
  ReprFn repr = nullptr;  // set for the synthetic __repr__/__str__
  bool is_property = false;
};

// One per ClassSpec. It is created by create_class and released to live for the rest of the
// process, because the type and its descriptors point into it.
struct ClassData {
  const ClassSpec* spec = nullptr;
  std::string full_name;  // the type keeps a pointer to it: lives forever
  std::optional<Signature> ctor_sig;
  PyTypeObject* type = nullptr;
  std::deque<MemberData> members;  // stable addresses: closures point into it
};

// The Python object of a bound class.
struct BoundObject {
  // Layout of every instance. value is owned by the object and freed through spec->destroy, but
  // only on the owner thread.
  PyObject_HEAD
  std::int64_t borrow;  // 0 free, >0 shared borrows, -1 exclusive
  std::uint64_t owner;  // current_thread_token() of the creating thread
  void* value;
  ClassData* cls;
};

// A method as Python sees it: a descriptor that binds like a function, so
// that the receiver reaches our own checks (and messages) instead of the
// interpreter's descriptor check.
struct NativeMethod {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  MemberData* data;
};

// A read-only property as Python sees it. Like NativeMethod, it lets a wrong
// receiver reach our own receiver check instead of the interpreter's
// getset-descriptor check.
struct NativeProperty {
  PyObject_HEAD
  MemberData* data;
};

// Spec and type registries; touched only with the interpreter lock held.
std::unordered_map<const ClassSpec*, ClassData*>& classes_by_spec() {
  // Both maps are allocated once and never destroyed, so static destruction at exit cannot free
  // them while types still refer to their entries.
  static auto* map = new std::unordered_map<const ClassSpec*, ClassData*>();
  return *map;
}
std::unordered_map<PyTypeObject*, ClassData*>& classes_by_type() {
  static auto* map = new std::unordered_map<PyTypeObject*, ClassData*>();
  return *map;
}

constexpr const char* kReprDoc = "__repr__($self)\n--\n\nReturn repr(self).";
constexpr const char* kStrDoc = "__str__($self)\n--\n\nReturn str(self).";

// ---- the per-call checks ----

BoundObject* checked_receiver(const ClassData& cls, PyObject* self) {
  // An exact type comparison is enough: the types are created without Py_TPFLAGS_BASETYPE, so they
  // cannot be subclassed.
  if (Py_TYPE(self) != cls.type) {
    raise_cast_error(self, cls.spec->name);
    return nullptr;
  }
  return reinterpret_cast<BoundObject*>(self);
}

// A thread's identity for ownership: unlike the OS thread id, which is handed
// to a new thread once the old one has ended, a token is never reused, so a
// later thread can never pass for the creator.
std::uint64_t current_thread_token() {
  // Tokens start at 1 and only increase, so 0 is never issued. Relaxed ordering is enough because
  // only uniqueness matters.
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

bool check_owner(const BoundObject* obj) {
  if (current_thread_token() == obj->owner) return true;
  raise_fault(fmt::format("{} is unsendable, but sent to another thread", obj->cls->spec->thread_name));
  return false;
}

// Tracks nested use of one object within its thread. Shared borrows count up: two nested shared
// calls leave borrow at 2. An exclusive borrow needs 0 and sets -1. A refused borrow sets a
// RuntimeError and leaves held_ false, so the destructor undoes nothing.
class BorrowGuard {
 public:
  BorrowGuard(BoundObject* obj, Borrow kind) : obj_(obj), kind_(kind) {
    if (kind == Borrow::Shared) {
      if (obj->borrow == -1) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return;
      }
      ++obj->borrow;
    } else {
      if (obj->borrow != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return;
      }
      obj->borrow = -1;
    }
    held_ = true;
  }
  ~BorrowGuard() {
    if (!held_) return;
    if (kind_ == Borrow::Shared) {
      --obj_->borrow;
    } else {
      obj_->borrow = 0;
    }
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  explicit operator bool() const { return held_; }

 private:
  BoundObject* obj_;
  Borrow kind_;
  bool held_ = false;
};

// Steps 2 to 6 for a call whose arguments are already matched.
PyObject* run_member(MemberData& d, PyObject* self, const Args* args) {
  BoundObject* obj = checked_receiver(*d.cls, self);
  if (obj == nullptr || !check_owner(obj)) return nullptr;
  BorrowGuard guard(obj, d.borrow);
  if (!guard) return nullptr;
  // Synthetic repr members have a null member, so this test must come before any use of d.member.
  // Properties are handled before args, which is null for them.
  if (d.repr != nullptr) return d.repr(obj->value).release();
  if (d.member->kind == Member::Kind::Property) return d.member->getter(obj->value).release();
  qorra_core::PyRef result = d.member->method(obj->value, *args);
  // A signal handler that raised while the call waited (Ctrl-C) wins over a
  // result the call still completed: the exception is what Python must see.
  if (result && PyErr_Occurred() != nullptr) return nullptr;
  return result.release();
}

// Arguments are matched against the member's signature before any receiver check. A call with
// wrong arguments therefore fails with a TypeError even on a foreign thread.
PyObject* call_member(MemberData& d, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args parsed(*d.sig);
    if (!parsed.parse(args, nargs, kwnames)) return nullptr;
    return run_member(d, self, &parsed);
  });
}

// ---- the method descriptor type ----

PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  MemberData& d = *reinterpret_cast<NativeMethod*>(callable)->data;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "unbound method %s() needs an argument", d.qualname.c_str());
    return nullptr;
  }
  return call_member(d, args[0], args + 1, nargs - 1, kwnames);
}

// Accessed on the class, it returns the descriptor itself; on an instance, it returns a bound
// method object. With Py_TPFLAGS_METHOD_DESCRIPTOR, a plain obj.meth() call skips that object and
// calls the descriptor with obj first.
PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* method_repr(PyObject* self) {
  const MemberData& d = *reinterpret_cast<NativeMethod*>(self)->data;
  return PyUnicode_FromFormat("<method '%s' of '%s' objects>", d.name, d.cls->spec->name);
}

// Instances of a heap type hold a reference to it, released after the memory is freed.
void method_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(type);
}

const MemberData& method_data(PyObject* self) { return *reinterpret_cast<NativeMethod*>(self)->data; }

PyObject* method_get_name(PyObject* self, void*) { return PyUnicode_FromString(method_data(self).name); }
PyObject* method_get_qualname(PyObject* self, void*) {
  return PyUnicode_FromString(method_data(self).qualname.c_str());
}
PyObject* method_get_doc(PyObject* self, void*) {
  const auto body = method_data(self).sig->body;
  if (body.empty()) Py_RETURN_NONE;
  return to_py(body).release();
}
PyObject* method_get_text_signature(PyObject* self, void*) {
  return to_py(method_data(self).sig->text_signature).release();
}
PyObject* method_get_objclass(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<PyObject*>(method_data(self).cls->type));
}

PyGetSetDef kMethodGetSet[] = {
    {"__name__", method_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", method_get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", method_get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", method_get_text_signature, nullptr, nullptr, nullptr},
    {"__objclass__", method_get_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With Py_TPFLAGS_HAVE_VECTORCALL, this member is how PyType_FromSpec learns where each instance
// keeps its vectorcall pointer.
PyMemberDef kMethodMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(NativeMethod, vectorcall)), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Created on first use. If creation fails, the static stays null and a later call tries again.
PyTypeObject* method_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_getset, kMethodGetSet},
        {Py_tp_members, kMethodMembers},
        {Py_tp_descr_get, reinterpret_cast<void*>(method_descr_get)},
        {0, nullptr},
    };
    PyType_Spec spec{"qorra_native.native_method", static_cast<int>(sizeof(NativeMethod)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                         Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                     slots};
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  }
  return type;
}

// The descriptor refers to d without owning it; d lives as long as its ClassData.
PyRef new_method(MemberData& d) {
  PyTypeObject* type = method_type();
  if (type == nullptr) return {};
  auto* m = PyObject_New(NativeMethod, type);
  if (m == nullptr) return {};
  m->vectorcall = method_vectorcall;
  m->data = &d;
  return PyRef::steal(reinterpret_cast<PyObject*>(m));
}

// ---- the property descriptor type ----

const MemberData& property_data(PyObject* self) { return *reinterpret_cast<NativeProperty*>(self)->data; }

// Reading the attribute on an instance runs the getter through the same type, owner and borrow
// checks as a method call, with no arguments.
PyObject* property_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  MemberData& d = *reinterpret_cast<NativeProperty*>(self)->data;
  return guarded([&]() -> PyObject* { return run_member(d, obj, nullptr); });
}

// Rejects both assignment and deletion (value null). Defining a setter also makes this a data
// descriptor.
int property_descr_set(PyObject* self, PyObject*, PyObject*) {
  const MemberData& d = property_data(self);
  PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%s' objects is not writable", d.name,
               d.cls->full_name.c_str());
  return -1;
}

PyObject* property_repr(PyObject* self) {
  const MemberData& d = property_data(self);
  return PyUnicode_FromFormat("<attribute '%s' of '%s' objects>", d.name, d.cls->spec->name);
}

void property_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(type);
}

PyObject* property_get_name(PyObject* self, void*) { return PyUnicode_FromString(property_data(self).name); }
PyObject* property_get_qualname(PyObject* self, void*) {
  return PyUnicode_FromString(property_data(self).qualname.c_str());
}
PyObject* property_get_doc(PyObject* self, void*) {
  const char* doc = property_data(self).doc;
  if (doc == nullptr) Py_RETURN_NONE;
  return PyUnicode_FromString(doc);
}
PyObject* property_get_objclass(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<PyObject*>(property_data(self).cls->type));
}

PyGetSetDef kPropertyGetSet[] = {
    {"__name__", property_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", property_get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", property_get_doc, nullptr, nullptr, nullptr},
    {"__objclass__", property_get_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* property_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(property_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(property_repr)},
        {Py_tp_getset, kPropertyGetSet},
        {Py_tp_descr_get, reinterpret_cast<void*>(property_descr_get)},
        {Py_tp_descr_set, reinterpret_cast<void*>(property_descr_set)},
        {0, nullptr},
    };
    PyType_Spec spec{"qorra_native.native_property", static_cast<int>(sizeof(NativeProperty)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  }
  return type;
}

PyRef new_property(MemberData& d) {
  PyTypeObject* type = property_type();
  if (type == nullptr) return {};
  auto* p = PyObject_New(NativeProperty, type);
  if (p == nullptr) return {};
  p->data = &d;
  return PyRef::steal(reinterpret_cast<PyObject*>(p));
}

// ---- slots of the bound classes ----

MemberData* find_synthetic(ClassData& cls, const char* name) {
  for (auto& d : cls.members) {
    if (d.repr != nullptr && std::string_view(d.name) == name) return &d;
  }
  return nullptr;
}

// repr goes through run_member, so repr() on an object of another thread raises the owner fault.
// It also fails with "Already mutably borrowed" during an exclusive call.
PyObject* repr_slot(PyObject* self) {
  ClassData& cls = *reinterpret_cast<BoundObject*>(self)->cls;
  return guarded([&]() -> PyObject* { return run_member(*find_synthetic(cls, "__repr__"), self, nullptr); });
}

PyObject* str_slot(PyObject* self) {
  ClassData& cls = *reinterpret_cast<BoundObject*>(self)->cls;
  return guarded([&]() -> PyObject* { return run_member(*find_synthetic(cls, "__str__"), self, nullptr); });
}

// Any exception already pending is set aside while the report is written as unraisable, then put
// back unchanged.
void report_foreign_drop(const BoundObject* obj, PyTypeObject* type) {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread",
               obj->cls->spec->thread_name);
  // The dying object itself must not reach the hook (it would be resurrected
  // half-destroyed); its class names it well enough.
  PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
  PyErr_Restore(t, v, tb);
}

// value is nulled before destroy runs, so the object never points at a half-destroyed value. An
// exception thrown by destroy is reported as unraisable, because a dealloc cannot raise.
void bound_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<BoundObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (obj->value != nullptr) {
    if (current_thread_token() == obj->owner) {
      void* value = std::exchange(obj->value, nullptr);
      // The value's destructor may call into Python: keep a pending exception
      // (the object may be dying while one propagates) out of its way.
      PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
      PyErr_Fetch(&t, &v, &tb);
      try {
        obj->cls->spec->destroy(value);
      } catch (...) {
        raise_current_exception_fault();
        PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
      }
      PyErr_Restore(t, v, tb);
    } else {
      // Leaked on purpose: the value's resources belong to the owner thread.
      report_foreign_drop(obj, type);
    }
  }
  // tp_free first and then the type reference: the object's memory belongs to the type, so the
  // type must outlive it.
  type->tp_free(self);
  Py_DECREF(type);
}

// Takes ownership of value either way. If allocation fails, the value is destroyed here, so
// callers never need to free it.
PyObject* finish_object(ClassData& cls, PyTypeObject* type, void* value) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    cls.spec->destroy(value);
    return nullptr;
  }
  auto* obj = reinterpret_cast<BoundObject*>(self);
  obj->borrow = 0;
  obj->owner = current_thread_token();
  obj->value = value;
  obj->cls = &cls;
  return self;
}

// Looked up by exact type in the registry. The constructor is run only after its arguments match
// the signature parsed from the class doc.
PyObject* bound_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto it = classes_by_type().find(type);
    if (it == classes_by_type().end()) {
      PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
      return nullptr;
    }
    ClassData& cls = *it->second;
    Args parsed(*cls.ctor_sig);
    if (!parsed.parse(args, kwargs)) return nullptr;
    void* value = cls.spec->ctor(parsed);
    if (value == nullptr) return nullptr;
    return finish_object(cls, type, value);
  });
}

// ---- building a class ----

bool fail_spec(const std::string& message) {
  PyErr_SetString(PyExc_SystemError, message.c_str());
  return false;
}

// Properties need no signature. Every method needs a doc whose text signature parses and starts
// with $self; otherwise a SystemError carrying the parse message is set.
bool prepare_member(ClassData& cls, MemberData& d) {
  d.qualname = fmt::format("{}.{}", cls.spec->name, d.name);
  if (d.member != nullptr && d.member->kind == Member::Kind::Property) {
    d.is_property = true;
    return true;
  }
  std::string error;
  d.sig = Signature::from_doc(d.name, d.qualname, d.doc, &error);
  if (!d.sig) return fail_spec(error);
  if (!d.sig->is_method) return fail_spec(fmt::format("{}: the text signature must start with $self", d.qualname));
  return true;
}

// The descriptors and text attributes are written straight into tp_dict, because the immutable
// type rejects setattr. PyType_Modified then drops any attribute lookups already cached for the
// type.
bool build_dict(ClassData& cls) {
  PyObject* dict = cls.type->tp_dict;
  for (auto& d : cls.members) {
    PyRef entry = d.is_property ? new_property(d) : new_method(d);
    if (!entry || PyDict_SetItemString(dict, d.name, entry.get()) < 0) return false;
  }
  for (const ClassAttr& attr : cls.spec->attrs) {
    PyRef text = PyRef::steal(PyUnicode_FromString(attr.text));
    if (!text || PyDict_SetItemString(dict, attr.name, text.get()) < 0) return false;
  }
  PyType_Modified(cls.type);
  return true;
}

// The steps are: parse the constructor signature, collect members and synthetic repr members,
// prepare each, create the type, fill its dict and register it. A class with a constructor must
// also have a destroyer, since every instance's value is freed through it.
PyTypeObject* create_class(const ClassSpec& spec) {
  auto cls = std::make_unique<ClassData>();
  cls->spec = &spec;
  cls->full_name = fmt::format("{}.{}", spec.module, spec.name);
  if (spec.ctor != nullptr) {
    std::string error;
    cls->ctor_sig = Signature::from_doc(spec.name, fmt::format("{}.__new__", spec.name), spec.doc ? spec.doc : "",
                                        &error);
    if (!cls->ctor_sig) {
      fail_spec(error);
      return nullptr;
    }
    if (spec.destroy == nullptr) {
      fail_spec(fmt::format("class {} has a constructor but no destroyer", spec.name));
      return nullptr;
    }
  }
  for (const Member& m : spec.members) {
    MemberData& d = cls->members.emplace_back();
    d.member = &m;
    d.cls = cls.get();
    d.name = m.name;
    d.doc = m.doc;
    d.borrow = m.borrow;
  }
  if (spec.repr != nullptr) {
    // __repr__ is always added with a repr function. __str__ is added only when str_is_repr is
    // set, matching the slots installed below.
    for (const char* name : {"__repr__", "__str__"}) {
      if (std::string_view(name) == "__str__" && !spec.str_is_repr) continue;
      MemberData& d = cls->members.emplace_back();
      d.cls = cls.get();
      d.name = name;
      d.doc = std::string_view(name) == "__repr__" ? kReprDoc : kStrDoc;
      d.borrow = Borrow::Shared;
      d.repr = spec.repr;
    }
  }
  for (auto& d : cls->members) {
    if (!prepare_member(*cls, d)) return nullptr;
  }

  std::vector<PyType_Slot> slots;
  if (spec.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(bound_dealloc)});
  if (spec.ctor != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(bound_new)});
  if (spec.repr != nullptr) {
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(repr_slot)});
    if (spec.str_is_repr) slots.push_back({Py_tp_str, reinterpret_cast<void*>(str_slot)});
  }
  slots.push_back({0, nullptr});
  // No Py_TPFLAGS_BASETYPE, so these types cannot be subclassed. A spec without a constructor also
  // cannot be instantiated from Python, only through wrap_value.
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (spec.ctor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{cls->full_name.c_str(), static_cast<int>(sizeof(BoundObject)), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) return nullptr;
  cls->type = reinterpret_cast<PyTypeObject*>(type);
  // On failure the type is released and the unique_ptr frees cls. Nothing has been registered yet.
  if (!build_dict(*cls)) {
    Py_DECREF(type);
    return nullptr;
  }
  // Registration happens only after success, so a failed create leaves nothing cached and a later
  // class_type call tries again.
  ClassData* data = cls.release();  // lives as long as the type: to the end of the process
  classes_by_spec()[&spec] = data;
  classes_by_type()[data->type] = data;
  return data->type;
}

}  // namespace

// A spec's type is created at most once. Later calls return the cached type without building
// anything.
PyTypeObject* class_type(const ClassSpec& spec) {
  auto it = classes_by_spec().find(&spec);
  if (it != classes_by_spec().end()) return it->second->type;
  return guarded([&]() -> PyTypeObject* { return create_class(spec); });
}

// Takes ownership of value. If the type cannot be created, value is destroyed here when the spec
// has a destroyer. The at() lookup finds the type because class_type registered it.
PyRef wrap_value(const ClassSpec& spec, void* value) {
  PyTypeObject* type = class_type(spec);
  if (type == nullptr) {
    if (spec.destroy) spec.destroy(value);
    return {};
  }
  return PyRef::steal(finish_object(*classes_by_type().at(type), type, value));
}

// Returns nothing for objects of other types. For a bound object it returns the raw counter: 0
// free, 2 for two nested shared calls, -1 during an exclusive call.
std::optional<std::int64_t> borrow_state(PyObject* obj) {
  if (classes_by_type().count(Py_TYPE(obj)) == 0) return std::nullopt;
  return reinterpret_cast<BoundObject*>(obj)->borrow;
}

}  // namespace qorra_native
