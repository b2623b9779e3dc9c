/*
 * Writes trace lines and reads them back. describe_piece() picks the decoder for a splitter's
 * piece, and record_line() sets time, direction, description and bytes in a fixed layout.
 * parse_record_line() takes that layout apart from the left (time, event or direction) and then
 * from the last bar (count and bytes), and the helpers between them trim, read hex and tell a
 * damaged frame line from a plain message. The functions share no state, only the layout: a change
 * to the separators or direction words in the writer must be matched in the reader.
 */
#include "line/trace.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zk::line {

std::string describe_piece(travel way, const stream_piece& piece) {
    const auto& raw = piece.raw;
    if (!piece.frame && !piece.damaged) {
        return "bytes outside any frame (" + std::to_string(raw.size()) + ")";
    }
    // Reading raw[3] relies on the piece coming from the splitter, whose frames, damaged ones
    // included, hold at least header, direction, length, command and CRC.
    const bool upload = (raw[0] == upload_header_a || raw[0] == upload_header_b) && raw[3] == axis_upload_command;
    // The move test comes before the 0x5A test because a move may carry that header too; the other
    // order would show it as a controller command.
    if (way == travel::to_device ? axis_move_shaped(raw[3], raw[2]) : upload) {
        return describe_axis_frame(way, raw);
    }
    if (raw[0] == focus_header) {
        return describe_focus_frame(way, raw);
    }
    char name[24];
    std::snprintf(name, sizeof name, "command %02X", raw[3]);
    return describe_frame(raw, name);
}

const char* way_word(travel way) { return way == travel::to_device ? "host>dev" : "dev>host"; }

std::string record_line(std::chrono::microseconds at, travel way, std::span<const std::uint8_t> raw,
                        const std::string& description, const std::string& note) {
    char stamp[48];
    // Microseconds become seconds with six decimals, so none are lost in print: 543210 gives "
    // 0.543210".
    std::snprintf(stamp, sizeof stamp, "%12.6f  %s  ", static_cast<double>(at.count()) / 1e6, way_word(way));
    std::string line;
    line.reserve(64 + description.size() + note.size() + raw.size() * 3);
    line += stamp;
    line += description;
    if (!note.empty()) {
        line += "  [";
        line += note;
        line += ']';
    }
    // The parser searches for this separator, two spaces, a bar and a space, and checks the count
    // against the bytes that follow.
    std::snprintf(stamp, sizeof stamp, "  | %zu: ", raw.size());
    line += stamp;
    append_hex(line, raw);
    return line;
}

namespace {

std::string trimmed(std::string text) {
    // Any white space goes from the end, so a carriage return left by a Windows line ending does
    // no harm; at the front only spaces and tabs go.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.pop_back();
    }
    const auto first = text.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first);
}

// "5A 01 02" -> bytes; false on anything but two-digit hex numbers separated by spaces.
bool parse_hex(const std::string& text, bytes& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // A pair must be followed by a space or the end, so "5A01" and a cut "5A 0" are refused.
        // `out` may then already hold the pairs before the bad one.
        if (i + 1 >= text.size() || std::isxdigit(static_cast<unsigned char>(text[i])) == 0 ||
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) == 0 ||
            (i + 2 < text.size() && text[i + 2] != ' ')) {
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
        i += 2;
    }
    return true;
}

// A direction word among the first words, or the byte count and bytes: "| 9: 5A ...".
bool looks_like_frame(const std::string& text) {
    std::size_t at = 0;
    // Three words are enough to find a direction behind a damaged time, even one broken in two by
    // a space.
    for (int word = 0; word < 3 && at < text.size(); ++word) {
        const auto end = std::min(text.find(' ', at), text.size());
        const auto w = text.substr(at, end - at);
        if (w == way_word(travel::to_device) || w == way_word(travel::to_host)) {
            return true;
        }
        at = text.find_first_not_of(' ', end);
        if (at == std::string::npos) {
            break;
        }
    }
    // Each bar is tried, since a description may contain one of its own: in "a | b | 8: 5A" the
    // first fails and the second matches.
    for (auto bar = text.find("| "); bar != std::string::npos; bar = text.find("| ", bar + 1)) {
        std::size_t i = bar + 2;
        const std::size_t digits = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
            ++i;
        }
        if (i > digits && i < text.size() && text[i] == ':') {
            return true;
        }
    }
    return false;
}

}  // namespace

// Comments, blank lines and untimed messages come back as kind `other` without an error, so a
// caller can skip them. An empty result always comes with `error` set.
std::optional<recorded_line> parse_record_line(const std::string& input, std::string& error) {
    recorded_line r;
    std::string rest = trimmed(input);
    if (rest.empty() || rest[0] == '#') {
        return r;
    }
    // An optional time in seconds: a first word that is a number, whatever its form.
    {
        const auto word_end = rest.find(' ');
        const std::string word = rest.substr(0, word_end);
        char* end = nullptr;
        const double seconds = std::strtod(word.c_str(), &end);
        // The whole word must be consumed: "0.5" is a time, while "0.5s" is not and, starting with
        // a digit, is refused just below.
        const bool number = end != word.c_str() && *end == '\0';
        if (!number && std::isdigit(static_cast<unsigned char>(rest[0])) != 0) {
            error = "the time " + word + " is not a number";
            return std::nullopt;
        }
        // A line that looks like a frame line in any other way but whose time cannot be
        // read ("O.5", "-1.5e", ".5.5") is a damaged one, not a message to pass over.
        if (!number && word != way_word(travel::to_device) && word != way_word(travel::to_host) &&
            looks_like_frame(rest)) {
            error = "the time \"" + word + "\" of a frame line is not a number";
            return std::nullopt;
        }
        if (number) {
            // strtod also accepts "inf" and "nan", hence the finiteness test. The upper limit
            // keeps the microseconds below 1e15, well within what llround can return.
            if (!std::isfinite(seconds) || seconds < 0 || seconds >= 1e9) {
                error = "the time " + word + " is not a time a trace holds (0 to 1e9 seconds)";
                return std::nullopt;
            }
            r.at = std::chrono::microseconds(std::llround(seconds * 1e6));
            rest = word_end == std::string::npos ? std::string() : trimmed(rest.substr(word_end));
            if (rest.empty()) {
                error = "a time and nothing after it (the line is cut short)";
                return std::nullopt;
            }
        }
    }
    // The event must be the whole remaining text; with anything after it, the line is judged as a
    // message instead.
    if (rest == host_opened_text || rest == host_closed_text) {
        r.what = rest == host_opened_text ? recorded_line::kind::host_opened : recorded_line::kind::host_closed;
        return r;
    }
    const std::string word = rest.substr(0, rest.find(' '));
    const bool to_device = word == way_word(travel::to_device);
    if (!to_device && word != way_word(travel::to_host)) {
        // A word with '>' is taken for a misspelt direction, such as "host>dve", and refused even
        // without a time.
        if (word.find('>') != std::string::npos) {
            error = "unknown direction \"" + word + "\" (host>dev or dev>host)";
            return std::nullopt;
        }
        if (r.at) {
            error = "neither a frame line nor an event a trace holds";
            return std::nullopt;
        }
        return r;  // an untimed message (the port's name, a note): not part of the recording
    }
    if (!r.at) {
        error = "a frame line without a time";
        return std::nullopt;
    }
    r.what = recorded_line::kind::frame_bytes;
    r.way = to_device ? travel::to_device : travel::to_host;
    // The last separator counts, so a description that contains one itself is still read whole.
    const auto bar = rest.rfind("  | ");
    if (bar == std::string::npos) {
        error = "no bytes at the end (\"| N: ...\"); the line is cut short or not a recorded trace";
        return std::nullopt;
    }
    // Both direction words are 8 characters long, hence the 8. A bracketed note is not split off:
    // it stays at the end of the description.
    r.description = trimmed(rest.substr(8, bar - 8));
    const std::string tail = rest.substr(bar + 4);
    const auto colon = tail.find(':');
    char* end = nullptr;
    const unsigned long count = colon == std::string::npos ? 0 : std::strtoul(tail.c_str(), &end, 10);
    // The number must end exactly at the colon. A count of 0 is refused like a missing one, so a
    // line recorded for no bytes does not read back.
    if (colon == std::string::npos || end != tail.c_str() + colon || count == 0) {
        error = "the byte count is missing";
        return std::nullopt;
    }
    if (!parse_hex(tail.substr(colon + 1), r.data)) {
        error = "the bytes are not hexadecimal pairs";
        return std::nullopt;
    }
    // Catches a line cut between two bytes, which is still valid hex: "8: 5A 01 02" promises 8 and
    // holds 3.
    if (r.data.size() != count) {
        error = "the line promises " + std::to_string(count) + " bytes and holds " + std::to_string(r.data.size()) +
                " (cut short?)";
        return std::nullopt;
    }
    return r;
}

}  // namespace zk::line
