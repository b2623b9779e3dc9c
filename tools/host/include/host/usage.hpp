// What a usage error says when a command line names a command that is not there.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zk::host {

// The choice nearest to `word`: the only one that starts with it, or else the first of
// those fewest edits away (a letter added, dropped or changed, two neighbours swapped), at
// most two and at most half the word's letters; empty when none is that near.
std::optional<std::string> nearest(const std::string& word, const std::vector<std::string>& choices);

// Called with the error of a failed parse of `app` (a command missing, or a word not
// expected): when the innermost command given takes a command and the word in its place is
// none of them, the error that says so ("unknown command 'fokus'; did you mean 'focus'?
// (choices: focus, axis, ...)"), with the exit code of CLI11's own; otherwise nothing (the
// error stands as it is).
std::optional<CLI::ExtrasError> unknown_command(const CLI::App& app, const CLI::ParseError& error);

}  // namespace zk::host
