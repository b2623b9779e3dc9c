/*
 * Turns command-line words into checked numbers. Both integer paths share one strict reader that
 * takes a whole word or refuses it; the validator then rewrites the word, while the parser adds a
 * range check and throws. The validators written out here answer with a message, and an empty one
 * means accepted.
 */
#include "host/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zk::host {
namespace {

// "-0x1F" -> -31, "050" -> 50; false when the text is not an integer.
bool to_integer(const std::string& text, long long& out) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        i = 1;
    }
    int base = 10;
    // At least one character must follow the prefix: "0x" alone stays decimal and is refused at
    // its x.
    if (text.size() > i + 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size()) {
        return false;
    }
    // strtoll by itself would skip spaces, take a second sign and stop quietly at a bad character,
    // so "--5" and "5 " are refused here.
    for (std::size_t j = i; j < text.size(); ++j) {
        const char c = text[j];
        const bool digit = (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit) {
            return false;
        }
    }
    errno = 0;
    const long long magnitude = std::strtoll(text.c_str() + i, nullptr, base);
    if (errno == ERANGE) {
        return false;
    }
    out = negative ? -magnitude : magnitude;
    return true;
}

}  // namespace

CLI::Validator integer() {
    return CLI::Validator(
        [](std::string& text) {
            long long value = 0;
            if (!to_integer(text, value)) {
                return std::string("not an integer (decimal, or hexadecimal with 0x): ") + text;
            }
            // The caller's word is replaced: "0x1F" leaves as "31", "-050" as "-50".
            text = std::to_string(value);
            return std::string();
        },
        "");
}

CLI::Validator range(long long min, long long max) {
    return CLI::Range(min, max).description(std::to_string(min) + ".." + std::to_string(max));
}

CLI::Validator finite_range(double min, double max, const std::string& description) {
    return CLI::Validator(
        [min, max, description](std::string& text) {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            // The isfinite test is needed because nan passes both comparisons; the end tests
            // refuse an empty word and trailing characters.
            if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < min || v > max) {
                return "not a finite number from " + description + ": " + text;
            }
            return std::string();
        },
        description);
}

long long parse_integer(const std::string& text, long long min, long long max, const std::string& what) {
    long long value = 0;
    if (!to_integer(text, value)) {
        throw CLI::ValidationError(what, "not an integer: " + text);
    }
    if (value < min || value > max) {
        throw CLI::ValidationError(what, text + " is outside " + std::to_string(min) + ".." + std::to_string(max));
    }
    return value;
}

}  // namespace zk::host
