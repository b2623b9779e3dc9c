/*
 * Turns a CLI11 command tree into roff source and writes it to a file on request. Control enters
 * at write_if_asked, which reads the doc files, gathers their examples through examples_in,
 * resolves doc names through installed_name, and passes the lot to man_page. That function walks
 * the tree with write_command and write_options, which append to one shared string stream. The
 * tree must be fully built beforehand, since the page shows just what it holds at that moment.
 * Free text goes through roff() once, at the point where it is written; escaping it twice would
 * put stray backslashes on the page.
 */
#include "man/man_page.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace zk::man {
namespace {

// Text as roff shows it: backslashes and minus signs escaped, and no line that a
// formatter would take for a request.
std::string roff(const std::string& text) {
    std::string out;
    // Starts true because callers often put the result at the beginning of an output line. For
    // example ".x-y" becomes "\&.x\-y": the zero-width \& keeps the dot from being read as a
    // request, while a dot in mid-line passes unchanged.
    bool line_start = true;
    for (const char c : text) {
        if (line_start && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
        line_start = c == '\n';
    }
    return out;
}

// Both helpers escape their argument, so pass them raw text. They end by going back to the roman
// font, not to the previous one, so they cannot be nested.
std::string bold(const std::string& text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(const std::string& text) { return "\\fI" + roff(text) + "\\fR"; }

// CLI11 hides a subcommand or option by giving it an empty group name, so the empty group is the
// test here and in options_of.
bool visible(const CLI::App* app) { return !app->get_group().empty(); }

std::vector<const CLI::App*> subcommands_of(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App* sub) { return visible(sub); });
}

// The options a command shows in its help, less its help flag (the top level keeps it).
std::vector<const CLI::Option*> options_of(const CLI::App& app, bool positional) {
    // Null when the command has no help flag; the comparison below then excludes nothing.
    const CLI::Option* help = app.get_help_ptr();
    const bool top = app.get_parent() == nullptr;
    return app.get_options([&](const CLI::Option* o) {
        return !o->get_group().empty() && o->get_positional() == positional && (top || o != help);
    });
}

// "laser-on" under "focus" under zkctl: "zkctl focus laser-on".
std::string path_of(const CLI::App& app, const std::string& program) {
    // The root's own name is not used: the recursion ends there with the program name the caller
    // passed in.
    if (app.get_parent() == nullptr) {
        return program;
    }
    return path_of(*app.get_parent(), program) + " " + app.get_name();
}

// What follows a command's path on its command line: [OPTIONS], its arguments, and
// COMMAND when it has subcommands.
std::string usage_tail(const CLI::App& app) {
    // Each part brings its own leading space, so the result can follow a name directly and is
    // empty for a command that takes nothing.
    std::string out;
    if (!options_of(app, false).empty()) {
        out += " [" + italic("OPTIONS") + "]";
    }
    for (const CLI::Option* arg : options_of(app, true)) {
        const std::string name = arg->get_name(true);
        out += " " + (arg->get_required() ? italic(name) : "[" + italic(name) + "]");
        if (arg->get_expected_max() > 1) {
            out += "...";
        }
    }
    if (!subcommands_of(app).empty()) {
        out += " " + italic("COMMAND");
    }
    return out;
}

// One option as a tagged paragraph: its names, its value, what it does, its default and
// what it cannot go with.
void write_option(std::ostringstream& out, const CLI::Option& o) {
    out << ".TP\n";
    if (o.get_positional()) {
        out << italic(o.get_name(true));
    } else {
        std::string names;
        for (const std::string& s : o.get_snames()) {
            names += (names.empty() ? "" : ", ") + bold("-" + s);
        }
        for (const std::string& l : o.get_lnames()) {
            names += (names.empty() ? "" : ", ") + bold("--" + l);
        }
        out << names;
        // A flag takes no value, so its type size is 0 and no value name is printed after it.
        if (o.get_type_size_max() > 0 && !o.get_type_name().empty()) {
            out << " " << italic(o.get_type_name());
            if (o.get_expected_max() > 1) {
                out << "...";
            }
        }
    }
    // Its default, what it cannot go with, whether it must be given: in parentheses after
    // what it does, as the help shows them beside it.
    std::vector<std::string> notes;
    if (!o.get_default_str().empty()) {
        notes.push_back("default: " + roff(o.get_default_str()));
    }
    // CLI11 keeps the excluded options in a set ordered by pointer, an order that can change
    // between runs. Collecting the names in a sorted set makes the page come out the same each
    // time.
    std::set<std::string> excluded;
    for (const CLI::Option* x : o.get_excludes()) {
        excluded.insert(x->get_name());
    }
    for (const std::string& x : excluded) {
        notes.push_back("not with " + bold(x));
    }
    if (o.get_required()) {
        notes.push_back("required");
    }
    out << "\n" << roff(o.get_description());
    // The first note opens the parenthesis and later ones follow a semicolon, as in "(default: 5;
    // required)"; with no notes neither parenthesis is written.
    for (std::size_t i = 0; i < notes.size(); ++i) {
        out << (i == 0 ? " (" : "; ") << notes[i];
    }
    out << (notes.empty() ? "" : ")") << "\n";
}

// The options of a command, in their help groups and in the order the help lists them.
void write_options(std::ostringstream& out, const CLI::App& app) {
    const auto args = options_of(app, true);
    if (!args.empty()) {
        out << ".PP\n" << italic("Arguments:") << "\n";
        for (const CLI::Option* o : args) {
            write_option(out, *o);
        }
    }
    const auto options = options_of(app, false);
    // Group names in order of first appearance. The options are then scanned once per group, so
    // options of one group that were declared apart still end up under a single heading.
    std::vector<std::string> groups;
    for (const CLI::Option* o : options) {
        if (std::find(groups.begin(), groups.end(), o->get_group()) == groups.end()) {
            groups.push_back(o->get_group());
        }
    }
    for (const std::string& group : groups) {
        out << ".PP\n" << italic(group + ":") << "\n";
        for (const CLI::Option* o : options) {
            if (o->get_group() == group) {
                write_option(out, *o);
            }
        }
    }
}

// A command and, after it, each of its subcommands, depth first.
void write_command(std::ostringstream& out, const CLI::App& app, const std::string& program) {
    out << ".SS \"" << path_of(app, program) << "\"\n";
    out << ".PP\n" << bold(path_of(app, program)) << usage_tail(app) << "\n";
    out << ".PP\n" << roff(app.get_description()) << "\n";
    write_options(out, app);
    const auto subs = subcommands_of(app);
    if (!subs.empty()) {
        out << ".PP\n" << italic("Commands:") << "\n";
        for (const CLI::App* sub : subs) {
            out << ".TP\n" << bold(sub->get_name()) << "\n" << roff(sub->get_description()) << "\n";
        }
    }
    // The subcommands' own sections start only after the parent's list is finished, since each
    // opens a new .SS heading that would otherwise cut the list in two.
    for (const CLI::App* sub : subs) {
        write_command(out, *sub, program);
    }
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

}  // namespace

std::vector<example> examples_in(const std::string& markdown, const std::string& program) {
    std::vector<example> found;
    std::set<std::string> seen;
    std::istringstream in(markdown);
    std::string line;
    // Four spaces, the name and a space: the trailing space keeps out longer names that merely
    // begin with the program's.
    const std::string start = "    " + program + " ";
    while (std::getline(in, line)) {
        if (line.compare(0, start.size(), start) != 0) {
            continue;
        }
        example e;
        // In "    zkctl focus laser-on  # turn it on" the match is at 25, so the command is the 21
        // characters from 4, with one trailing space that the loop below removes, and the comment
        // is "turn it on". A '#' without a space on both sides stays part of the command.
        const auto hash = line.find(" # ");
        e.command = line.substr(4, hash == std::string::npos ? std::string::npos : hash - 4);
        if (hash != std::string::npos) {
            e.comment = line.substr(line.find_first_not_of(' ', hash + 2));
        }
        while (!e.command.empty() && e.command.back() == ' ') {
            e.command.pop_back();
        }
        // Duplicates are judged by the command alone, so the first occurrence keeps its comment
        // and later ones are dropped.
        if (seen.insert(e.command).second) {
            found.push_back(e);
        }
    }
    return found;
}

std::string man_page(const CLI::App& app, const page_info& info, const std::vector<example>& examples) {
    std::ostringstream out;
    out << ".TH " << upper(info.name) << " 1 \"\" \"" << info.name << " " << info.version << "\" \"User Commands\"\n";
    out << ".SH NAME\n" << info.name << " \\- " << roff(info.summary) << "\n";

    out << ".SH SYNOPSIS\n";
    const auto top = subcommands_of(app);
    // One synopsis per top-level command. The [OPTIONS] before its name stands for the program's
    // own options; usage_tail adds the command's.
    for (const CLI::App* sub : top) {
        out << ".PP\n"
            << bold(info.name) << " [" << italic("OPTIONS") << "] " << bold(sub->get_name()) << usage_tail(*sub)
            << "\n";
    }
    out << ".SH DESCRIPTION\n" << roff(app.get_description()) << "\n";
    out << ".SH OPTIONS\n";
    write_options(out, app);

    out << ".SH COMMANDS\n";
    for (const CLI::App* sub : top) {
        write_command(out, *sub, info.name);
    }
    if (!app.get_footer().empty()) {
        out << ".SH " << (info.footer_heading.empty() ? "NOTES" : info.footer_heading) << "\n";
        std::istringstream footer(app.get_footer());
        std::string line;
        while (std::getline(footer, line)) {
            out << roff(line) << "\n";
        }
    }
    if (!examples.empty()) {
        out << ".SH EXAMPLES\n";
        for (const example& e : examples) {
            out << ".PP\n";
            if (!e.comment.empty()) {
                std::string sentence = e.comment;
                if (sentence[0] >= 'a' && sentence[0] <= 'z') {
                    sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
                }
                out << roff(sentence) << ":\n";
            }
            // No-fill mode keeps the formatter from joining or rewrapping the command.
            out << ".RS 4\n.nf\n" << roff(e.command) << "\n.fi\n.RE\n";
        }
    }
    if (!info.see_also.empty()) {
        out << ".SH \"SEE ALSO\"\n";
        std::string list;
        for (const std::string& s : info.see_also) {
            // Splits "zkdev(1)" into a bold name and a plain section number; an entry without a
            // parenthesis, such as a doc's path, stays plain.
            const auto paren = s.find('(');
            list += (list.empty() ? "" : ",\n") +
                    (paren == std::string::npos ? roff(s) : bold(s.substr(0, paren)) + roff(s.substr(paren)));
        }
        out << list << "\n";
    }
    return out.str();
}

std::string installed_name(const std::string& name, std::uintmax_t size, const installed_docs& where) {
    std::string path = where.folder.empty() ? name : where.folder + "/" + name;
    // The limit is exclusive: with 4096, a doc of 4096 bytes keeps its name and one of 4097 gets
    // ".gz".
    if (where.gzipped_over > 0 && size > where.gzipped_over) {
        path += ".gz";
    }
    return path;
}

std::optional<int> write_if_asked(const CLI::App& app, const page_info& info, int argc, char** argv) {
    // The count is tested first, so argv[1] and the output path in argv[2] are both present before
    // they are read.
    if (argc < 3 || std::strcmp(argv[1], "--write-man-page") != 0) {
        return std::nullopt;
    }
    const auto refuse = [&](const std::string& why) {
        std::cerr << info.name << ": --write-man-page: " << why << "\n";
        return 2;
    };
    installed_docs where;
    int first_doc = 3;
    // Options come in pairs ahead of the docs, and the first argument that is neither option ends
    // them. With "--doc-folder DIR a.md" after the output path, first_doc goes from 3 to 5.
    for (; first_doc + 1 < argc; first_doc += 2) {
        const std::string option = argv[first_doc];
        if (option == "--doc-folder") {
            where.folder = argv[first_doc + 1];
        } else if (option == "--docs-gzipped-over") {
            where.gzipped_over = std::stoull(argv[first_doc + 1]);
        } else {
            break;
        }
    }
    std::vector<example> examples;
    std::map<std::string, std::uintmax_t> sizes;  // of the docs SEE ALSO names
    for (int i = first_doc; i < argc; ++i) {
        // Binary mode avoids newline translation, so the text's length is the file's size in
        // bytes, which installed_name compares with the gzip limit.
        std::ifstream doc(argv[i], std::ios::binary);
        if (!doc) {
            return refuse(std::string("cannot read ") + argv[i]);
        }
        std::ostringstream text;
        text << doc.rdbuf();
        for (example& e : examples_in(text.str(), info.name)) {
            // Tested before the duplicate check, so a command repeated in a second doc needs its
            // sentence there too.
            if (e.comment.empty()) {
                return refuse(std::string(argv[i]) + ": the example \"" + e.command +
                              "\" has no sentence (end its line with \"# what it does\")");
            }
            // examples_in removes repeats within one doc only; this removes them across docs,
            // keeping the earlier doc's sentence.
            const bool known =
                std::any_of(examples.begin(), examples.end(), [&](const example& k) { return k.command == e.command; });
            if (!known) {
                examples.push_back(std::move(e));
            }
        }
        // Keyed by the bare file name, as info.docs gives it; if two docs share a name, the size
        // of the last one counts.
        sizes[std::filesystem::path(argv[i]).filename().string()] = text.str().size();
    }
    page_info with_docs = info;
    for (const std::string& name : info.docs) {
        const auto found = sizes.find(name);
        if (found == sizes.end()) {
            return refuse("the doc " + name + " named in SEE ALSO is not among the docs given");
        }
        with_docs.see_also.push_back(installed_name(name, found->second, where));
    }
    // Opened only after the checks above have passed, because opening truncates: a refusal leaves
    // an existing page as it was.
    std::ofstream page(argv[2]);
    page << man_page(app, with_docs, examples);
    // Closing flushes the buffer, so a write that fails only then still shows in the stream state
    // tested next.
    page.close();
    if (!page) {
        std::cerr << info.name << ": --write-man-page: cannot write " << argv[2] << "\n";
        return 2;
    }
    return 0;
}

}  // namespace zk::man
