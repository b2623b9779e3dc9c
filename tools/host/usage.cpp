#include "host/usage.hpp"

#include <algorithm>

namespace zk::host {
namespace {

// Edits from `a` to `b`, a swap of two neighbours counting as one.
std::size_t distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

const CLI::App* chosen_subcommand(const CLI::App& app) {
    const auto parsed = app.get_subcommands([](const CLI::App* sub) { return sub->parsed(); });
    return parsed.empty() ? nullptr : parsed.front();
}

}  // namespace

std::optional<std::string> nearest(const std::string& word, const std::vector<std::string>& choices) {
    if (word.empty()) {
        return std::nullopt;
    }
    const auto starts = [&](const std::string& c) { return c.compare(0, word.size(), word) == 0; };
    if (std::count_if(choices.begin(), choices.end(), starts) == 1) {
        return *std::find_if(choices.begin(), choices.end(), starts);
    }
    // Two edits, but never more than half the word: "ab" is not near every short name.
    const std::size_t allowed = std::min<std::size_t>(2, word.size() / 2);
    std::optional<std::string> best;
    std::size_t best_distance = allowed + 1;
    for (const auto& c : choices) {
        const auto d = distance(word, c);
        if (d < best_distance) {
            best = c;
            best_distance = d;
        }
    }
    return best;
}

std::optional<CLI::ExtrasError> unknown_command(const CLI::App& app, const CLI::ParseError& error) {
    // A value refused, a conversion failed: that error names the fault already.
    if (dynamic_cast<const CLI::RequiredError*>(&error) == nullptr &&
        dynamic_cast<const CLI::ExtrasError*>(&error) == nullptr) {
        return std::nullopt;
    }
    const CLI::App* innermost = &app;
    while (const CLI::App* sub = chosen_subcommand(*innermost)) {
        innermost = sub;
    }
    std::vector<std::string> choices;
    for (const CLI::App* sub : innermost->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
        choices.push_back(sub->get_name());
    }
    // An unknown word falls through to the outermost command that takes positionals, so
    // it is among what the whole command line left over; an option there is another error.
    const auto left = app.remaining(true);
    if (choices.empty() || left.empty() || left.front().empty() || left.front()[0] == '-') {
        return std::nullopt;
    }
    const std::string& word = left.front();
    std::string message = "unknown command '" + word + "'";
    if (const auto near = nearest(word, choices)) {
        message += "; did you mean '" + *near + "'?";
    }
    std::string list;
    for (const auto& c : choices) {
        list += (list.empty() ? "" : ", ") + c;
    }
    message += " (choices: " + list + ")";
    return CLI::ExtrasError(message, CLI::ExitCodes::ExtrasError);
}

}  // namespace zk::host
