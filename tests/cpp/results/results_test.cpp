// Results and errors as Python sees them: every value kind through the dict
// builder (a bool stays a bool), key order, the first failure kept, the JSON
// path, and errors of both classes through the one translation point.
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "convert.hpp"
#include "dict_builder.hpp"
#include "qorra_core/error.hpp"
#include "qorra_native/core_error.hpp"

namespace qorra_native {
namespace {

using qorra_core::AtlasError;
using qorra_core::AtlasResult;
using qorra_core::PyRef;

// Exercises the conversion layer between the engine and Python: DictBuilder, py_value and py_list
// build dicts and lists from C++ values, json_document_to_py turns an nlohmann document into
// Python objects, and raise_firewall and to_py_or_raise turn failures into Python exceptions. Each
// check compares the repr of the result, and the repr helper turns a null result into a text
// naming the pending exception, so one string comparison covers both a value and a raised error. A
// global environment starts the interpreter once before the tests.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!Py_IsInitialized()) Py_Initialize();
  }
};
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Interpreter);

// repr() of a value, or "<null: {exception}>" when there is none.
std::string repr(const PyRef& value) {
  if (!value) {
    PyObject *type, *exc, *tb;
    // Fetching clears the error indicator, so each test starts with no pending exception.
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    PyRef t = PyRef::steal(type), e = PyRef::steal(exc), b = PyRef::steal(tb);
    // A null result with nothing pending gets its own text, so it cannot pass for a raised error.
    if (!e) return "<null without exception>";
    PyRef shown = PyRef::steal(PyObject_Repr(e.get()));
    return "<null: " + std::string(PyUnicode_AsUTF8(shown.get())) + ">";
  }
  PyRef shown = PyRef::steal(PyObject_Repr(value.get()));
  return PyUnicode_AsUTF8(shown.get());
}

TEST(DictBuilder, EveryValueKindKeepsItsPythonType) {
  const std::vector<std::string> texts{"a", "b"};
  const std::vector<std::vector<std::string>> nested{{"x"}, {}};
  // Each add shows one C++ kind with its Python form in the repr below: the largest uint64 stays
  // an exact int, 2.0 stays a float, nullopt and an empty optional both become None, a pair
  // becomes a tuple, and the lambda's returned object is used as the value.
  PyRef dict = DictBuilder()
                   .add("true", true)
                   .add("false", false)
                   .add("i64", std::int64_t{-1})
                   .add("u64", std::numeric_limits<std::uint64_t>::max())
                   .add("u32", std::uint32_t{7})
                   .add("size", std::size_t{0})
                   .add("double", 1.5)
                   .add("whole_double", 2.0)
                   .add("string", std::string("s"))
                   .add("view", std::string_view("v"))
                   .add("literal", "l")
                   .add("none", std::nullopt)
                   .add("absent", std::optional<std::string>())
                   .add("present", std::optional<std::string>("p"))
                   .add("optional_bool", std::optional<bool>(true))
                   .add("texts", texts)
                   .add("nested", nested)
                   .add("pair", std::pair<std::int64_t, std::int64_t>(3, 4))
                   .add("made", [] { return py_value(false); })
                   .finish();
  EXPECT_EQ(repr(dict),
            "{'true': True, 'false': False, 'i64': -1, 'u64': 18446744073709551615, 'u32': 7, 'size': 0, "
            "'double': 1.5, 'whole_double': 2.0, 'string': 's', 'view': 'v', 'literal': 'l', 'none': None, "
            "'absent': None, 'present': 'p', 'optional_bool': True, 'texts': ['a', 'b'], 'nested': [['x'], []], "
            "'pair': (3, 4), 'made': False}");
  ASSERT_TRUE(dict);
  // A borrowed item compared by pointer, so only the True singleton passes; an int 1 would not.
  EXPECT_EQ(PyDict_GetItemString(dict.get(), "true"), Py_True);  // the singleton, not an equal number
}

// Kept at namespace scope so both rounds of the next test use the same key objects.
InternedKey kShared{"shared"};
InternedKey kOther{"other"};

TEST(DictBuilder, InternedAndPlainKeysGoInCallOrder) {
  for (int round = 0; round < 2; ++round) {  // the second round reuses the interned keys
    PyRef dict = DictBuilder().add("z", 1).add(kShared, true).add("a", 2).add(kOther, "o").finish();
    // The order z, shared, a, other is call order, not sorted, with interned and plain keys mixed
    // freely.
    EXPECT_EQ(repr(dict), "{'z': 1, 'shared': True, 'a': 2, 'other': 'o'}");
  }
}

TEST(DictBuilder, TheFirstFailureIsKeptAndNothingIsBuiltAfterIt) {
  int later_calls = 0;
  // Once "bad" returns null with a ValueError, the builder keeps that exception and the dict is
  // null.
  PyRef dict = DictBuilder()
                   .add("ok", 1)
                   .add("bad",
                        [] {
                          PyErr_SetString(PyExc_ValueError, "first");
                          return PyRef();
                        })
                   .add("later",
                        [&] {
                          ++later_calls;
                          PyErr_SetString(PyExc_KeyError, "second");
                          return PyRef();
                        })
                   .add("plain", "not converted")
                   .finish();
  EXPECT_EQ(repr(dict), "<null: ValueError('first')>");
  // Zero calls shows no later producer ran, so its KeyError could not replace the first error.
  EXPECT_EQ(later_calls, 0);

  const std::vector<int> items{1, 2, 3};
  // Item 2 fails, and the list as a whole comes back null with that OverflowError.
  PyRef list = py_list(items, [](int i) {
    if (i == 2) PyErr_SetString(PyExc_OverflowError, "item");
    return i == 2 ? PyRef() : py_value(i);
  });
  EXPECT_EQ(repr(list), "<null: OverflowError('item')>");
}

TEST(JsonPath, DocumentsBecomeSortedPythonObjects) {
  nlohmann::json doc = nlohmann::json::object();
  // Keys go in as b then a, and the repr lists a first, as nlohmann::json objects keep keys
  // sorted.
  doc["b"] = 1;
  doc["a"] = nlohmann::json::array(
      {true, nullptr, 1.5, -1, std::numeric_limits<std::uint64_t>::max(), "x", nlohmann::json::object()});
  EXPECT_EQ(repr(json_document_to_py(std::expected<nlohmann::json, std::string>(doc))),
            "{'a': [True, None, 1.5, -1, 18446744073709551615, 'x', {}], 'b': 1}");
  // The error arm becomes a RuntimeError whose text is the message after the prefix "JSON
  // serialization error: ".
  EXPECT_EQ(repr(json_document_to_py(std::unexpected(std::string("string contains invalid UTF-8 characters")))),
            "<null: RuntimeError('JSON serialization error: string contains invalid UTF-8 characters')>");
}

TEST(ErrorTranslation, BothClassesRaiseThroughOnePoint) {
  auto engine = [](AtlasResult<int> result) {
    // Mutable because the stored result is moved out when called, so each made callable is meant
    // to run once.
    return [result = std::move(result)]() mutable {
      return to_py_or_raise(std::move(result), [](int value) { return py_value(value); });
    };
  };
  struct Case {
    const char* name;
    std::function<PyRef()> raise;
    const char* expected;
  } cases[] = {
      {"firewall call",
       [] { return raise_firewall("Failed to parse file: Cannot read file: No such file or directory (os error 2)"); },
       "<null: RuntimeError('Failed to parse file: Cannot read file: No such file or directory (os error 2)')>"},
      {"engine value", engine(5), "5"},
      {"engine file not found", engine(std::unexpected(AtlasError::file_not_found("x.py"))),
       "<null: FileNotFoundError('Project not found: x.py')>"},
      {"engine config", engine(std::unexpected(AtlasError::analysis_config("p.yaml", "bad"))),
       "<null: ValueError(\"Invalid argument: Analysis config error in 'p.yaml': bad\")>"},
      {"engine database", engine(std::unexpected(AtlasError::database("count", "locked"))),
       "<null: RuntimeError('Database error: count: locked')>"},
  };
  // A firewall message is raised unchanged as RuntimeError, while each engine error kind maps to
  // its own class and prefix: file_not_found to FileNotFoundError, analysis_config to ValueError
  // with "Invalid argument: ", database to RuntimeError.
  for (auto& c : cases) EXPECT_EQ(repr(c.raise()), c.expected) << c.name;
}

TEST(ErrorTranslation, AnExceptionAlreadyPendingWins) {
  // The interrupt is pending before the call, and the result shows it kept while the parse error
  // is not raised over it.
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  PyRef raised = to_py_or_raise(AtlasResult<int>(std::unexpected(AtlasError::parse("a.py", "interrupted"))),
                                [](int value) { return py_value(value); });
  EXPECT_EQ(repr(raised), "<null: KeyboardInterrupt()>");
}

}  // namespace
}  // namespace qorra_native
