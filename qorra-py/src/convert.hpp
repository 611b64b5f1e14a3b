// Results as Python objects: artifacts as 18-key dictionaries, JSON values as
// nested Python objects (object keys in ascending byte order). Each returns a
// new reference, or null with the interpreter's exception set.
#pragma once

#include <expected>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "qorra_atlas/records.hpp"
#include "qorra_core/py_ref.hpp"

namespace qorra_native {

qorra_core::PyRef artifact_to_dict(std::span<const qorra_atlas::Artifact> artifacts);
qorra_core::PyRef json_to_py(const nlohmann::json& value);
// A document the engine wrote as JSON, or RuntimeError "JSON serialization
// error: ..." when writing it failed.
qorra_core::PyRef json_document_to_py(const std::expected<nlohmann::json, std::string>& document);

}  // namespace qorra_native
