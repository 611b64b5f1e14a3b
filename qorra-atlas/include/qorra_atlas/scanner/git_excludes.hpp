// Where git keeps the exclude files the walk honours, found without running
// git: the repository's info/exclude and the user's global excludes file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qorra_atlas::scanner {

// The last value of `section`.`key` in git config text (names compared
// without regard to case, a section with a subsection does not count),
// with quotes and escapes resolved. A key with no '=' reads as "true".
std::optional<std::string> git_config_value(std::string_view text, std::string_view section, std::string_view key);

// The user's global excludes file: core.excludesFile from
// $XDG_CONFIG_HOME/git/config (else ~/.config/git/config) and then
// ~/.gitconfig (the later file wins; a leading "~/" means $HOME), else
// $XDG_CONFIG_HOME/git/ignore when that variable is set and not empty, else
// ~/.config/git/ignore. nullopt when neither HOME nor XDG_CONFIG_HOME helps.
std::optional<std::filesystem::path> global_excludes_path();

// <git dir>/info/exclude of the repository whose working tree starts at
// `top`. `.git` may be a directory or a "gitdir: <path>" file (worktrees and
// submodules; a worktree's common directory is followed).
std::optional<std::filesystem::path> repository_exclude_path(const std::filesystem::path& top);

}  // namespace qorra_atlas::scanner
