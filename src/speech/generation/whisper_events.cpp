/*
 * Turns the two progress records into JSON with keys in a fixed order, and reads the end time out
 * of an SRT timing line. Anything malformed in such a line gives no value instead of an exception.
 */
#include "speech/generation/whisper_events.hpp"

#include <charconv>

#include "base/utf8.hpp"

namespace lumora::commands {

void to_json(nlohmann::ordered_json &j, const WhisperStage &s) {
    j = nlohmann::ordered_json::object();
    j["stage"] = s.stage;
    if (!s.options.empty()) {
        auto opts = nlohmann::ordered_json::array();
        for (const auto &[label, value] : s.options)
            opts.push_back({label, value});
        j["options"] = std::move(opts);
    }
}

void to_json(nlohmann::ordered_json &j, const WhisperLine &l) {
    j = nlohmann::ordered_json::object();
    j["text"] = l.text;
}

namespace {

// The whole text must be one decimal number.
std::optional<double> number(std::string_view s) {
    // from_chars takes no leading plus, so it is dropped first; a lone "+" is then empty and
    // refused.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Stopping before the end means trailing text, so "12x" is refused instead of read as 12.
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

} // namespace

std::optional<double> parse_srt_end_secs(std::string_view line) {
    auto arrow = line.find(" --> ");
    if (arrow == std::string_view::npos)
        return std::nullopt;
    // The arrow with its two spaces is 5 characters long.
    std::string_view rest = utf8::trim_ascii(line.substr(arrow + 5));

    auto c1 = rest.find(':');
    if (c1 == std::string_view::npos)
        return std::nullopt;
    auto c2 = rest.find(':', c1 + 1);
    if (c2 == std::string_view::npos)
        return std::nullopt;
    auto c3 = rest.find(':', c2 + 1);
    auto hours = number(utf8::trim_ascii(rest.substr(0, c1)));
    auto minutes = number(utf8::trim_ascii(rest.substr(c1 + 1, c2 - c1 - 1)));
    // A third colon ends the seconds field, and what follows it is ignored.
    std::string_view third = utf8::trim_ascii(
        c3 == std::string_view::npos ? rest.substr(c2 + 1) : rest.substr(c2 + 1, c3 - c2 - 1));
    auto comma = third.find(',');
    if (!hours || !minutes || comma == std::string_view::npos)
        return std::nullopt;
    auto seconds = number(third.substr(0, comma));
    auto millis = number(third.substr(comma + 1));
    if (!seconds || !millis)
        return std::nullopt;
    // "00:01:04,500" gives 0 + 60 + 4 + 0.5 = 64.5. The part after the comma counts thousandsths,
    // so ",5" adds 0.005.
    return *hours * 3600 + *minutes * 60 + *seconds + *millis / 1000;
}

} // namespace lumora::commands
