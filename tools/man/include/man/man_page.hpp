// man_page.hpp: the manual page of a command line, written from its own CLI11 tree, so
// that every subcommand and option the program takes is in the page, at any depth.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zk::man {

struct page_info {
    std::string name;                   // the program: zkctl
    std::string summary;                // the NAME line's text after the dash
    std::string version;                // shown in the page's footer line
    std::string footer_heading;         // the section the App's footer goes in, when it has one
    std::vector<std::string> see_also;  // "zkdev(1)"
    // Docs named after see_also, as installed: each among the DOC files given to
    // write_if_asked ("tools.md"), named in the folder they are installed in.
    std::vector<std::string> docs;
};

// Where the docs are installed: their folder, and the size above which the packaging
// gzips one (0: none is), as Debian's does for every doc over 4 kB.
struct installed_docs {
    std::string folder;
    std::uintmax_t gzipped_over = 0;
};

// The installed name of a doc of `size` bytes: FOLDER/NAME, with ".gz" when the packaging
// gzips it.
std::string installed_name(const std::string& name, std::uintmax_t size, const installed_docs& where);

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

// The build's entry, not in the help: `PROGRAM --write-man-page OUT [--doc-folder DIR]
// [--docs-gzipped-over BYTES] DOC...` writes the page to OUT with the examples found in the
// DOC files and SEE ALSO naming the docs of `info.docs` as installed in DIR, and gives the
// exit status; nothing when the command line asks for something else. Every example needs
// its sentence (a "# ..." comment at the end of its line), and every doc named must be
// among the DOC files: the exit status is 2 otherwise. Call it once the App is complete.
std::optional<int> write_if_asked(const CLI::App& app, const page_info& info, int argc, char** argv);

}  // namespace zk::man
