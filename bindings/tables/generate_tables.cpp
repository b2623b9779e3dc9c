// Writes the bindings' tables from the libraries' own (focus/focus_texts.hpp,
// axis/axis_texts.hpp): each library's results as an enum, its results with their names
// and glosses, its error texts, the format texts split at their number as the tools read
// them, and which results always set a text. Run at build time; the bindings keep no copy
// of their own.
//
//   generate_tables python OUT.py    the module zorvane_kelmir/_tables.py
//   generate_tables csharp OUT.cs    the partial class Tables and the enums, C#
//
// and, for the bindings' tests, the exports' signatures and the call catalogue's frames
// (call_table.cpp):
//
//   generate_tables calls-json OUT.json
//   generate_tables calls-csharp OUT.cs
#include <cctype>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>

#include "axis/axis_texts.hpp"
#include "call_table.hpp"
#include "focus/focus_texts.hpp"
#include "host/report.hpp"

namespace {

// Builds the text of one Python or C# source file in memory, then writes it to the path given on
// the command line. main() picks python() or csharp(), and each walks the same libraries array
// once per table, so rows keep the order of the libraries and of their own entries. Table strings
// written as literals pass through quoted(), while member() and pascal() shape the enum names.
// This struct gathers what both writers need of one library; its spans only view the tables, which
// must outlive it.
struct library {
    const char* key;     // "zorvane"
    const char* title;   // "Zorvane"
    const char* header;  // "zorvane.h"
    const char* prefix;  // "ZORVANE_", taken off the macro names for the enum's members
    std::span<const zk::result_entry> results;
    std::span<const zk::text_entry> texts;
    std::span<const zk::text_rule> sets_text;
};

// Each row is filled by position, so a field added to or moved in the struct has to be matched
// here. Both writers loop over this array, so a further row would reach every enum and table in
// both languages.
const library libraries[] = {
    {"zorvane", "Zorvane", "zorvane.h", "ZORVANE_", zk::focus::results, zk::focus::text::table, zk::focus::sets_text},
    {"kelmir", "Kelmir", "kelmir.h", "KELMIR_", zk::axis::results, zk::axis::text::table, zk::axis::sets_text},
};

// A string literal that reads the same in Python and C#: UTF-8 as it is, quotes,
// backslashes and control characters escaped.
std::string quoted(const char* text) {
    std::string out = "\"";
    for (const char* c = text; *c != '\0'; ++c) {
        // The unsigned copy keeps UTF-8 bytes of 0x80 and above out of the control-character
        // branch; where char is signed they would be negative and compare below 0x20.
        const auto u = static_cast<unsigned char>(*c);
        if (*c == '"' || *c == '\\') {
            out += '\\';
            out += *c;
        } else if (u < 0x20 || u == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += *c;
        }
    }
    return out + "\"";
}

// Takes the library's prefix off a macro name: ZORVANE_OK gives OK. The search is pinned to
// position 0, so the same letters further along are kept, and a name without the prefix comes back
// unchanged.
std::string member(const library& lib, const char* macro) {
    std::string name = macro;
    if (name.rfind(lib.prefix, 0) == 0) {
        name.erase(0, std::char_traits<char>::length(lib.prefix));
    }
    return name;
}

// ERR_NOT_OPEN -> ErrNotOpen
std::string pascal(const std::string& name) {
    std::string out;
    // Set at the start and after each underscore, and cleared by the next character written, even
    // one that has no upper case: X_2D gives X2d. Underscores are dropped, so names that differ
    // only in a doubled underscore would become the same enum member.
    bool up = true;
    for (const char c : name) {
        if (c == '_') {
            up = true;
            continue;
        }
        // toupper and tolower are undefined for negative values other than EOF, hence the cast to
        // unsigned char first.
        out += static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
        up = false;
    }
    return out;
}

// The second and third lines of each file's opening comment.
constexpr const char* notice[] = {"generated at build time from focus/focus_texts.hpp and axis/axis_texts.hpp",
                                  "by bindings/tables/generate_tables.cpp; not to be edited."};

// Writes the enums first, then RESULTS, TEXTS, FORMATS and SETS_TEXT as tuples of tuples. Enum
// members keep the macros' upper case, unlike the C# ones, and RESULTS holds the full macro name
// with its prefix.
std::string python() {
    std::string out = "\"\"\"The libraries' result codes, error texts and the results that always set a text,\n";
    out += std::string(notice[0]) + "\n" + notice[1] + "\"\"\"\n\n";
    out += "from enum import IntEnum\nfrom typing import Optional, Tuple\n";
    for (const auto& lib : libraries) {
        out += "\n\nclass " + std::string(lib.title) + "Result(IntEnum):\n";
        out += "    \"\"\"" + std::string(lib.title) + "'s results (" + lib.header + "), named as its macros less " +
               lib.prefix + ".\"\"\"\n\n";
        for (const auto& r : lib.results) {
            out += "    " + member(lib, r.name) + " = " + std::to_string(r.code) + "\n";
        }
    }
    // Each row below ends in a comma, so the outer parentheses make a tuple even when there is
    // only one row.
    out += "\n\n# (library, code, macro name, gloss)\nRESULTS: Tuple[Tuple[str, int, str, str], ...] = (\n";
    for (const auto& lib : libraries) {
        for (const auto& r : lib.results) {
            out += "    (" + quoted(lib.key) + ", " + std::to_string(r.code) + ", " + quoted(r.name) + ", " +
                   quoted(r.gloss) + "),\n";
        }
    }
    out += ")\n\n# (library, id, text or printf format with one %u, gloss with N for the number)\n";
    out += "TEXTS: Tuple[Tuple[str, str, str, str], ...] = (\n";
    for (const auto& lib : libraries) {
        for (const auto& t : lib.texts) {
            out += "    (" + quoted(lib.key) + ", " + quoted(t.id) + ", " + quoted(t.text) + ", " + quoted(t.gloss) +
                   "),\n";
        }
    }
    out += ")\n\n# The format texts split at their number: (library, id, text before and after the number,\n";
    out += "# gloss before and after it)\nFORMATS: Tuple[Tuple[str, str, str, str, str, str], ...] = (\n";
    for (const auto& lib : libraries) {
        for (const auto& t : lib.texts) {
            // Only texts that split_format() can split get a row here, so FORMATS can be shorter
            // than TEXTS; the id ties a row to its whole text.
            if (const auto parts = zk::host::split_format(t)) {
                out += "    (" + quoted(lib.key) + ", " + quoted(t.id) + ", " + quoted(parts->before.c_str()) + ", " +
                       quoted(parts->after.c_str()) + ", " + quoted(parts->gloss_before.c_str()) + ", " +
                       quoted(parts->gloss_after.c_str()) + "),\n";
            }
        }
    }
    out += ")\n\n# (library, export or None for every call, result): results that always set a text\n";
    out += "SETS_TEXT: Tuple[Tuple[str, Optional[str], int], ...] = (\n";
    for (const auto& lib : libraries) {
        for (const auto& rule : lib.sets_text) {
            // A rule without a call is written as a bare None, not a string. The test must come
            // before quoted(), which reads through its pointer and cannot take null.
            out += "    (" + quoted(lib.key) + ", " + (rule.call != nullptr ? quoted(rule.call) : "None") + ", " +
                   std::to_string(rule.result) + "),\n";
        }
    }
    return out + ")\n";
}

// Writes the same data in the same order as python(), as two public enums and a static class. The
// row types are used but not declared in the output, so the number and order of arguments written
// here must agree with their constructors.
std::string csharp() {
    std::string out = "// The libraries' result codes, error texts and the results that always set a text,\n";
    out += "// " + std::string(notice[0]) + "\n// " + notice[1] + "\n";
    out += "using System.Collections.Generic;\n\nnamespace ZorvaneKelmir\n{\n";
    for (const auto& lib : libraries) {
        out += "    /// <summary>" + std::string(lib.title) + "'s results (" + lib.header + ").</summary>\n";
        out += "    public enum " + std::string(lib.title) + "Result\n    {\n";
        for (const auto& r : lib.results) {
            // The prefix goes first and the case is changed after, so ZORVANE_OK becomes Ok; the
            // other order would leave member() no prefix to match. C# accepts the comma after the
            // last member.
            out += "        " + pascal(member(lib, r.name)) + " = " + std::to_string(r.code) + ",\n";
        }
        out += "    }\n\n";
    }
    out += "    public static partial class Tables\n    {\n";
    out += "        /// <summary>Every result of both libraries with its macro name and gloss.</summary>\n";
    out += "        public static readonly IList<ResultEntry> Results = new List<ResultEntry>\n        {\n";
    for (const auto& lib : libraries) {
        for (const auto& r : lib.results) {
            out += "            new ResultEntry(" + quoted(lib.key) + ", " + std::to_string(r.code) + ", " +
                   quoted(r.name) + ", " + quoted(r.gloss) + "),\n";
        }
    }
    // readonly protects only the field, so the list is also wrapped to make Add or an assignment
    // to an element throw.
    out += "        }.AsReadOnly();\n\n";
    out += "        /// <summary>Every error text of both libraries with its English.</summary>\n";
    out += "        public static readonly IList<TextEntry> Texts = new List<TextEntry>\n        {\n";
    for (const auto& lib : libraries) {
        for (const auto& t : lib.texts) {
            out += "            new TextEntry(" + quoted(lib.key) + ", " + quoted(t.id) + ", " + quoted(t.text) + ", " +
                   quoted(t.gloss) + "),\n";
        }
    }
    out += "        }.AsReadOnly();\n\n";
    out += "        /// <summary>The format texts split at their number, and their glosses.</summary>\n";
    out += "        internal static readonly IList<TextFormat> Formats = new List<TextFormat>\n        {\n";
    for (const auto& lib : libraries) {
        for (const auto& t : lib.texts) {
            // The same selection as in python(), so both languages get the same format rows: text
            // before and after the number, then gloss before and after it.
            if (const auto parts = zk::host::split_format(t)) {
                out += "            new TextFormat(" + quoted(lib.key) + ", " + quoted(t.id) + ", " +
                       quoted(parts->before.c_str()) + ", " + quoted(parts->after.c_str()) + ", " +
                       quoted(parts->gloss_before.c_str()) + ", " + quoted(parts->gloss_after.c_str()) + "),\n";
            }
        }
    }
    out += "        }.AsReadOnly();\n\n";
    out += "        /// <summary>The results that always set a text, per export (null: every call).</summary>\n";
    out += "        internal static readonly IList<TextRule> SetsTextRules = new List<TextRule>\n        {\n";
    for (const auto& lib : libraries) {
        for (const auto& rule : lib.sets_text) {
            // The null is written unquoted, as the C# keyword; as a string it would look like an
            // export of that name.
            out += "            new TextRule(" + quoted(lib.key) + ", " +
                   (rule.call != nullptr ? quoted(rule.call) : "null") + ", " + std::to_string(rule.result) + "),\n";
        }
    }
    out += "        }.AsReadOnly();\n    }\n}\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string language = argc == 3 ? argv[1] : "";
    std::string text;
    if (language == "python") {
        text = python();
    } else if (language == "csharp") {
        text = csharp();
    } else if (language == "calls-json") {
        text = zk::bindings::calls_json();
    } else if (language == "calls-csharp") {
        text = zk::bindings::calls_csharp();
    } else {
        std::fprintf(stderr, "usage: generate_tables python|csharp|calls-json|calls-csharp OUTPUT\n");
        return 2;
    }
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) {
        std::fprintf(stderr, "generate_tables: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
