// _qorra_boundary_probe: a test-only extension module built from the binding
// layer alone. Its class Probe holds a text and offers one member per rule
// the layer enforces (argument forms, receiver, owner thread, borrows with
// re-entry through a Python callback, faults), so the pytest suite can prove
// those rules before the real classes rely on them.
#include <Python.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "qorra_core/error.hpp"
#include "qorra_core/logging.hpp"
#include "qorra_native/args.hpp"
#include "qorra_native/bound_class.hpp"
#include "qorra_native/core_error.hpp"
#include "qorra_native/module_entry.hpp"
#include "qorra_native/module_util.hpp"

namespace {

using qorra_core::PyRef;
using qorra_native::Args;
using qorra_native::Borrow;
using qorra_native::to_py;

// Native values alive right now: shows whether a value was destroyed or leaked.
long g_live_values = 0;

// Each construction adds one to g_live_values and each destruction takes one away, so a test can
// see whether the value a Probe owned was destroyed when the object went. Copying is deleted so no
// extra copy can shift the count.
struct ProbeValue {
  explicit ProbeValue(std::string t) : text(std::move(t)) { ++g_live_values; }
  ~ProbeValue() { --g_live_values; }
  ProbeValue(const ProbeValue&) = delete;
  ProbeValue& operator=(const ProbeValue&) = delete;
  std::string text;
};

// None returned through PyRef::borrow, as py_bool does for True and False; every member that has
// nothing to return uses it.
PyRef none() { return PyRef::borrow(Py_None); }

// An empty optional becomes None, and a present value goes through `convert`. For example, an
// omitted `number` in convert yields None in the tuple, while 7 yields to_py_u64(7).
template <class T, class F>
PyRef opt_to_py(const std::optional<T>& value, F convert) {
  return value ? convert(*value) : none();
}

// Constructor body. A null return means construction failed. When args.str(0) rejects its argument
// it has already left the Python exception set, so nothing more is raised here.
std::unique_ptr<ProbeValue> probe_new(const Args& args) {
  auto text = args.str(0);
  if (!text) return nullptr;
  return std::make_unique<ProbeValue>(std::string(*text));
}

PyRef probe_get(ProbeValue& v, const Args&) { return to_py(v.text); }

// Registered with Borrow::Exclusive because it replaces the text. An empty PyRef passes on the
// exception left by the failed str read.
PyRef probe_set(ProbeValue& v, const Args& args) {
  auto text = args.str(0);
  if (!text) return {};
  v.text = *text;
  return none();
}

PyRef py_bool(bool b) { return PyRef::borrow(b ? Py_True : Py_False); }

// Builds the list one item at a time. A failure to create the list, convert an item or append it
// returns an empty PyRef instead of a partial list.
PyRef str_list_to_py(const std::vector<std::string>& items) {
  PyRef list = PyRef::steal(PyList_New(0));
  for (const auto& item : items) {
    PyRef text = to_py(item);
    if (!list || !text || PyList_Append(list.get(), text.get()) < 0) return {};
  }
  return list;
}

// Converts every parameter in order and returns them as a tuple.
PyRef probe_convert(ProbeValue&, const Args& args) {
  auto text = args.str(0);
  if (!text) return {};
  // opt_u64 gives a nested result. The outer failure means the argument was of the wrong form, and
  // an inner nullopt means no number was given, which opt_to_py later turns into None.
  auto number = args.opt_u64(1);
  if (!number) return {};
  auto flag = args.opt_bool(2);
  if (!flag) return {};
  std::optional<std::vector<std::string>> items;
  // str_list has no optional form, so None is checked first. A None `items` stays nullopt and
  // appears as None in the tuple.
  if (!args.is_none(3)) {
    auto list = args.str_list(3);
    if (!list) return {};
    items = std::move(*list);
  }
  // The temporary PyRefs live until the end of the full expression, so their objects stay valid
  // while PyTuple_Pack puts references to them into the tuple. For example, convert('a', 3) gives
  // ('a', 3, None, None).
  return PyRef::steal(PyTuple_Pack(4, to_py(*text).get(), opt_to_py(*number, qorra_native::to_py_u64).get(),
                                   opt_to_py(*flag, py_bool).get(), opt_to_py(items, str_list_to_py).get()));
}

// Reads three keywords with the **kwargs readers; other keywords are ignored.
PyRef probe_options(ProbeValue&, const Args& args) {
  // The kwarg_* readers look in the keywords gathered by **kwargs and give nested results: the
  // outer failure is a wrong type, and the inner nullopt is an absent keyword. For example,
  // options(s='x', z=1) gives ('x', None, None).
  auto s = qorra_native::kwarg_str(args.kwargs(), "s");
  if (!s) return {};
  auto b = qorra_native::kwarg_bool(args.kwargs(), "b");
  if (!b) return {};
  auto n = qorra_native::kwarg_u64(args.kwargs(), "n");
  if (!n) return {};
  return PyRef::steal(PyTuple_Pack(3, opt_to_py(*s, [](std::string_view t) { return to_py(t); }).get(),
                                   opt_to_py(*b, py_bool).get(), opt_to_py(*n, qorra_native::to_py_u64).get()));
}

// Calls the argument with no arguments. A Python exception raised by the callback comes back as
// null and passes straight out. The two wrappers below differ only in the Borrow mode they are
// registered with, so a callback can re-enter the same Probe under either mode.
PyRef call_back(const Args& args) { return PyRef::steal(PyObject_CallNoArgs(args.object(0))); }
PyRef probe_call_shared(ProbeValue&, const Args& args) { return call_back(args); }
PyRef probe_call_exclusive(ProbeValue&, const Args& args) { return call_back(args); }

// Each kind throws a different C++ exception: std::runtime_error for "std", std::bad_alloc for
// "memory", and a plain int, not derived from std::exception, for any other text. Tests use this
// to see how the binding layer turns each into a Python exception.
PyRef probe_fail(ProbeValue&, const Args& args) {
  auto kind = args.str(0);
  if (!kind) return {};
  if (*kind == "std") throw std::runtime_error("probe failure");
  if (*kind == "memory") throw std::bad_alloc();
  throw 42;
}

// Property getter, so it takes no Args.
PyRef probe_value(ProbeValue& v) { return to_py(v.text); }

// Because kProbeClass sets str_is_repr, str() gives the same text. For example, Probe('a') shows
// as Probe(text='a').
PyRef probe_repr(ProbeValue& v) { return to_py("Probe(text='" + v.text + "')"); }

// Each doc begins with the text signature that the parameter list is read from. So convert takes
// text plus three optional parameters, options takes only keywords, and fail, call_shared and
// call_exclusive take one required argument each.
constexpr qorra_native::Member kProbeMembers[] = {
    qorra_native::method<ProbeValue, &probe_get>("get", "get($self)\n--\n\nThe text.", Borrow::Shared),
    qorra_native::method<ProbeValue, &probe_set>("set", "set($self, text)\n--\n\n", Borrow::Exclusive),
    qorra_native::property<ProbeValue, &probe_value>("value", "The text, as a property."),
    qorra_native::method<ProbeValue, &probe_convert>(
        "convert", "convert($self, text, number=None, flag=None, items=None)\n--\n\n", Borrow::Shared),
    qorra_native::method<ProbeValue, &probe_options>("options", "options($self, **kwargs)\n--\n\n",
                                                     Borrow::Exclusive),
    qorra_native::method<ProbeValue, &probe_call_shared>("call_shared", "call_shared($self, callback)\n--\n\n",
                                                         Borrow::Shared),
    qorra_native::method<ProbeValue, &probe_call_exclusive>(
        "call_exclusive", "call_exclusive($self, callback)\n--\n\n", Borrow::Exclusive),
    qorra_native::method<ProbeValue, &probe_fail>("fail", "fail($self, kind)\n--\n\n", Borrow::Shared),
};

// The ctor and destroy entries pair probe_new with destroyer<ProbeValue>, so each instance owns
// one ProbeValue and is counted in g_live_values while it lives.
const qorra_native::ClassSpec kProbeClass{
    .module = "_qorra_boundary_probe",
    .name = "Probe",
    .doc = "Probe(text)\n--\n\nHolds a text; one member per boundary rule.",
    .thread_name = "_qorra_boundary_probe::Probe",
    .ctor = qorra_native::constructor<ProbeValue, &probe_new>(),
    .destroy = qorra_native::destroyer<ProbeValue>(),
    .repr = qorra_native::repr<ProbeValue, &probe_repr>(),
    .str_is_repr = true,
    .members = kProbeMembers,
    .attrs = {},
};

// A class without constructor and without instances, like an enumeration of texts.
struct SealedValue {};
PyRef sealed_repr(SealedValue&) { return to_py("Sealed"); }
// Exported as class constants whose values are the texts, so Sealed.RED is 'red'.
constexpr qorra_native::ClassAttr kSealedAttrs[] = {{"RED", "red"}, {"GREEN", "green"}};
// Unlike kProbeClass, this leaves .ctor and .destroy unset; only repr and the constants are
// supplied.
const qorra_native::ClassSpec kSealedClass{
    .module = "_qorra_boundary_probe",
    .name = "Sealed",
    .doc = "Constants only; cannot be instantiated.",
    .thread_name = "_qorra_boundary_probe::Sealed",
    .repr = qorra_native::repr<SealedValue, &sealed_repr>(),
    .members = {},
    .attrs = kSealedAttrs,
};

// ---- module functions ----

PyRef two_params(PyObject*, const Args& args) {
  // opt_str yields nullopt for an omitted second. So two_params('a') returns ('a', None), and
  // two_params('a', 'b') returns ('a', 'b').
  auto first = args.str(0);
  if (!first) return {};
  auto second = args.opt_str(1);
  if (!second) return {};
  return PyRef::steal(PyTuple_Pack(2, to_py(*first).get(),
                                   opt_to_py(*second, [](std::string_view t) { return to_py(t); }).get()));
}

// Its three parameters are never read; only the argument checks built from its signature are
// exercised.
PyRef three_required(PyObject*, const Args&) { return none(); }

PyRef live_values(PyObject*, const Args&) { return PyRef::steal(PyLong_FromLong(g_live_values)); }

// An empty optional from qorra_native::borrow_state maps to None; otherwise the state comes back
// as an int.
PyRef borrow_state(PyObject*, const Args& args) {
  auto state = qorra_native::borrow_state(args.object(0));
  return state ? qorra_native::to_py_i64(*state) : none();
}

// Creates a Probe without going through its constructor: wrap takes ownership of the new
// ProbeValue and ties it to an object of kProbeClass.
PyRef make_probe(PyObject*, const Args& args) {
  auto text = args.str(0);
  if (!text) return {};
  return qorra_native::wrap(kProbeClass, std::make_unique<ProbeValue>(std::string(*text)));
}

// Maps each kind text to one CoreError factory, or to AtlasError::file_not_found, and raises the
// result through qorra_native::raise. Tests use it to check which Python exception each engine
// error becomes. The "parse" kind always uses the file name "f.py", and an unknown kind raises
// ValueError.
PyRef raise_core_error(PyObject*, const Args& args) {
  using qorra_core::CoreError;
  auto kind = args.str(0);
  if (!kind) return {};
  auto text = args.str(1);
  if (!text) return {};
  const std::string t(*text);
  if (*kind == "project_not_found") return qorra_native::raise(CoreError::project_not_found(t));
  if (*kind == "database") return qorra_native::raise(CoreError::database(t));
  if (*kind == "parse") return qorra_native::raise(CoreError::parse("f.py", t));
  if (*kind == "io") return qorra_native::raise(CoreError::io(t));
  if (*kind == "invalid_argument") return qorra_native::raise(CoreError::invalid_argument(t));
  if (*kind == "other") return qorra_native::raise(CoreError::other(t));
  if (*kind == "atlas_file_not_found") return qorra_native::raise(qorra_core::AtlasError::file_not_found(t));
  PyErr_SetString(PyExc_ValueError, "unknown kind");
  return {};
}

// This module links its own copy of the logging layer, so its faults are
// logged only after its own set-up.
PyRef init_logging(PyObject*, const Args& args) {
  auto level = args.str(0);
  if (!level) return {};
  qorra_core::logging::init_logging(*level);
  return none();
}

// add_function reads each parameter list from the doc. live_values() and body_runs() have no
// parameters and no **kwargs, so they are registered as METH_NOARGS; the rest use fastcall with
// keywords.
const qorra_native::FunctionSpec kInitLogging{"init_logging", "init_logging(level)\n--\n\n", &init_logging};
const qorra_native::FunctionSpec kTwoParams{"two_params", "two_params(first, second=None)\n--\n\n", &two_params};
const qorra_native::FunctionSpec kThreeRequired{"three_required", "three_required(a, b, c)\n--\n\n",
                                                &three_required};
const qorra_native::FunctionSpec kLiveValues{"live_values", "live_values()\n--\n\n", &live_values};
const qorra_native::FunctionSpec kBorrowState{"borrow_state", "borrow_state(obj)\n--\n\n", &borrow_state};
const qorra_native::FunctionSpec kMakeProbe{"make_probe", "make_probe(text)\n--\n\n", &make_probe};
const qorra_native::FunctionSpec kRaiseCoreError{"raise_core_error", "raise_core_error(kind, text)\n--\n\n",
                                                 &raise_core_error};

// Lets a test make the first N imports fail, to see a failed body run again.
int g_failures_left = -1;
// Counts every run of probe_init, including the runs made to fail, so a test can see a failed body
// run again on the next import.
long g_body_runs = 0;

PyRef body_runs(PyObject*, const Args&) { return PyRef::steal(PyLong_FromLong(g_body_runs)); }
const qorra_native::FunctionSpec kBodyRuns{"body_runs", "body_runs()\n--\n\n", &body_runs};

// m_size is 0, and there is no method table or slots. Classes and functions are added by
// probe_init instead.
PyModuleDef g_probe_def = {PyModuleDef_HEAD_INIT, "_qorra_boundary_probe", "Test-only probe of the binding layer.",
                           0, nullptr, nullptr, nullptr, nullptr, nullptr};

int probe_init(PyObject* m) {
  using namespace qorra_native;
  ++g_body_runs;
  // -1 means the environment has not been read yet, so QORRA_PROBE_FAILED_IMPORTS is read only on
  // the first run. An unset or non-numeric value gives 0. For example, a value of 2 makes the
  // first two runs fail and the third succeed.
  if (g_failures_left < 0) {
    const char* env = std::getenv("QORRA_PROBE_FAILED_IMPORTS");
    g_failures_left = env ? std::atoi(env) : 0;
  }
  // The run has already been counted, and nothing has been added to the module yet when it fails.
  if (g_failures_left > 0) {
    --g_failures_left;
    PyErr_SetString(PyExc_RuntimeError, "probe body failed");
    return -1;
  }
  // Classes come before functions. Each add also appends to __all__, so __all__ reads Probe,
  // Sealed, then the functions in the order listed below.
  if (add_class(m, kProbeClass) < 0 || add_class(m, kSealedClass) < 0) return -1;
  if (add_function<kTwoParams>(m) < 0 || add_function<kThreeRequired>(m) < 0 ||
      add_function<kLiveValues>(m) < 0 || add_function<kBorrowState>(m) < 0 || add_function<kMakeProbe>(m) < 0 ||
      add_function<kRaiseCoreError>(m) < 0 || add_function<kInitLogging>(m) < 0 ||
      add_function<kBodyRuns>(m) < 0) {
    return -1;
  }
  // Added with PyModule_AddObjectRef rather than add_export, so PanicException is not listed in
  // __all__. A null type from panic_exception_type fails the import.
  PyObject* panic = panic_exception_type();
  return panic == nullptr ? -1 : PyModule_AddObjectRef(m, "PanicException", panic);
}

qorra_native::ModuleEntry g_probe_entry{&g_probe_def, &probe_init,
                                        "_qorra_boundary_probe does not support sub-interpreters"};

}  // namespace

// Import goes entirely through import_module with g_probe_entry, which carries both the module
// definition and probe_init.
PyMODINIT_FUNC PyInit__qorra_boundary_probe() { return qorra_native::import_module(g_probe_entry); }
