// Placeholder until the TOML reader lands: always the defaults.
#include "qorra_core/config.hpp"

namespace qorra_core {
Config Config::load(const std::filesystem::path&) { return defaults(); }
std::optional<Config> Config::from_toml(std::string_view, std::string*) { return defaults(); }
}  // namespace qorra_core
