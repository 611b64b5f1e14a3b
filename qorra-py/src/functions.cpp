// The module functions version, init_logging and compute_file_hash.
#include "functions.hpp"

#include <cerrno>
#include <chrono>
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

// How often a hash running without the interpreter lock takes it back to let
// pending signals (Ctrl-C) run their handlers.
constexpr std::chrono::milliseconds kSignalCheckInterval{50};

struct UnlockedHash {
  PyThreadState* saved = nullptr;
  std::chrono::steady_clock::time_point next_check;
};

bool keep_hashing(void* context) noexcept {
  auto& state = *static_cast<UnlockedHash*>(context);
  const auto now = std::chrono::steady_clock::now();
  if (now < state.next_check) return true;
  PyEval_RestoreThread(state.saved);
  const bool go_on = PyErr_CheckSignals() == 0;  // on failure the handler's exception stays set
  state.saved = PyEval_SaveThread();
  state.next_check = now + kSignalCheckInterval;
  return go_on;
}

PyRef compute_file_hash_impl(PyObject*, const Args& args) {
  auto file_path = args.str(0);
  if (!file_path) return {};
  const std::filesystem::path path{std::string(*file_path)};
  // Chunked, so a huge file need not fit in memory, and run without the
  // interpreter lock, so other threads go on while a large file is read.
  UnlockedHash state;
  state.next_check = std::chrono::steady_clock::now() + kSignalCheckInterval;
  state.saved = PyEval_SaveThread();
  auto digest = qorra_core::blake3_file(path, &keep_hashing, &state);
  PyEval_RestoreThread(state.saved);
  if (!digest) {
    // Stopped: a signal handler raised (KeyboardInterrupt); its exception is set.
    if (digest.error().kind == qorra_core::FileHashError::Kind::Stopped) return {};
    const std::string message = fmt::format("Failed to read {}: {}", *file_path, digest.error().text());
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
