// man_page.hpp: the manual page of a command line, written from its own CLI11 tree, so
// that every subcommand and option the program takes is in the page, at any depth.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zk::man {

struct page_info {
    std::string name;                   // the program: zkctl
    std::string summary;                // the NAME line's text after the dash
    std::string version;                // shown in the page's footer line
    std::string footer_heading;         // the section the App's footer goes in, when it has one
    std::vector<std::string> see_also;  // "zkdev(1)", "/usr/share/doc/..."
};

// An example command line from the docs, with the comment that ends its line (if any).
struct example {
    std::string command;
    std::string comment;
};

// The examples of `program` in Markdown text: every indented code line that starts with
// the program's name, its trailing "# ..." comment split off. In order, each once.
std::vector<example> examples_in(const std::string& markdown, const std::string& program);

// The page in roff with the man macros: NAME, SYNOPSIS, DESCRIPTION, OPTIONS, COMMANDS
// (every visible subcommand at every depth, with its arguments and options), the App's
// footer, EXAMPLES, SEE ALSO.
std::string man_page(const CLI::App& app, const page_info& info, const std::vector<example>& examples);

// The build's entry, not in the help: `PROGRAM --write-man-page OUT DOC...` writes the page
// to OUT with the examples found in the DOC files, and gives the exit status; nothing when
// the command line asks for something else. Call it once the App is complete.
std::optional<int> write_if_asked(const CLI::App& app, const page_info& info, int argc, char** argv);

}  // namespace zk::man
