// The module functions version, init_logging and compute_file_hash.
#include "functions.hpp"

#include <cerrno>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "qorra_core/error.hpp"
#include "qorra_core/hash.hpp"
#include "qorra_core/logging.hpp"
#include "texts.hpp"

namespace qorra_native {

using qorra_core::PyRef;

namespace {

PyRef version_impl(PyObject*, const Args&) { return to_py(texts::kVersion); }

PyRef init_logging_impl(PyObject*, const Args& args) {
  auto level = args.opt_str(0);
  if (!level) return {};
  qorra_core::logging::init_logging(level->value_or("info"));
  return PyRef::borrow(Py_None);
}

PyRef compute_file_hash_impl(PyObject*, const Args& args) {
  auto file_path = args.str(0);
  if (!file_path) return {};
  const std::filesystem::path path{std::string(*file_path)};
  // Chunked: a huge file must not have to fit in memory.
  auto digest = qorra_core::blake3_file(path);
  if (!digest) {
    const std::string message =
        fmt::format("Failed to read {}: {}", *file_path, qorra_core::os_error_text(digest.error()));
    PyRef text = to_py(message);
    if (text) PyErr_SetObject(PyExc_OSError, text.get());
    return {};
  }
  return to_py(qorra_core::to_hex(*digest));
}

}  // namespace

const FunctionSpec kVersionFunction{"version", texts::kVersionDoc, &version_impl};
const FunctionSpec kInitLoggingFunction{"init_logging", texts::kInitLoggingDoc, &init_logging_impl};
const FunctionSpec kComputeFileHashFunction{"compute_file_hash", texts::kComputeFileHashDoc,
                                            &compute_file_hash_impl};

}  // namespace qorra_native
