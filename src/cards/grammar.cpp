/*
 * Converts grammar readings, each a word class with a form, between stored text, records and JSON.
 * One table lists the permitted pairs, and stored text passes through normalize_readings whichever
 * of the two readers took it, so both routes end under the same rules. The quick reader depends on
 * the exact member names, order and spacing that the list writer produces; if that form changes,
 * stored text is still read, but by the slower general parser.
 */
#include "cards/grammar.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/json_record.hpp"
#include "base/json_strict.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace lumora::vocabulary::grammar {
namespace {

struct WordClass {
    std::string_view pos;
    std::initializer_list<std::string_view> forms;
};

const std::array<WordClass, 10> kClasses = {{
    {"noun", {"singular", "plural", "possessive"}},
    {"verb", {"base", "third_person", "past", "past_participle", "gerund_participle"}},
    {"adjective", {"base", "comparative", "superlative"}},
    {"adverb", {"base", "comparative", "superlative"}},
    {"pronoun", {"invariable"}},
    {"preposition", {"invariable"}},
    {"conjunction", {"invariable"}},
    {"determiner", {"invariable"}},
    {"interjection", {"invariable"}},
    {"phrase", {"invariable"}},
}};

// The limit counts readings that were kept, so rejected and repeated ones use up no place.
constexpr std::size_t kMaxReadings = 2;

// Only ASCII names are ever allowed, so lower-casing ASCII decides every match.
std::string folded(std::string_view text) {
    // Invalid UTF-8 is replaced before trimming, and the result then simply matches no name in the
    // table.
    std::string out(utf8::is_valid(text) ? utf8::trim(text) : utf8::trim(utf8::lossy(text)));
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The form is checked within its own class: "past" is allowed for "verb" but not for "noun".
bool allowed(std::string_view pos, std::string_view form) {
    for (const auto &wc : kClasses)
        if (wc.pos == pos)
            return std::find(wc.forms.begin(), wc.forms.end(), form) != wc.forms.end();
    return false;
}

// Covers the characters used by the names in the table. A new name with a digit or a hyphen would
// still be read, but only by the general parser.
bool name_char(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// Exactly the form to_json writes ([{"pos":"verb","form":"past"},...], lower-case names), read
// without building a JSON document: card lists read it for every card. None for anything else,
// which the general reader then takes.
std::optional<std::vector<GrammarReading>> parse_written_form(std::string_view t) {
    constexpr std::string_view kPos = "{\"pos\":\"", kForm = "\",\"form\":\"", kEnd = "\"}";
    if (t.size() < 2 || t.front() != '[' || t.back() != ']')
        return std::nullopt;
    std::vector<GrammarReading> out;
    std::size_t i = 1;
    auto literal = [&](std::string_view lit) {
        // Near the end of the text substr gives a shorter piece, which fails the comparison
        // instead of reading past the end.
        if (t.substr(i, lit.size()) != lit)
            return false;
        i += lit.size();
        return true;
    };
    auto name = [&](std::string &into) {
        const std::size_t from = i;
        while (i < t.size() && name_char(t[i]))
            ++i;
        into.assign(t.substr(from, i - from));
        // An empty name does not count as the written form.
        return i > from;
    };
    // "[]" is a valid empty list, which differs from none: the general parser is not tried.
    if (t.size() == 2)
        return out;
    // For [{"pos":"verb","form":"past"}] one pass reads the two names, and the index then stands
    // on the closing bracket, so the list is returned. With a comma there the loop goes on; a
    // comma followed by the bracket fails at the next literal and gives none.
    while (true) {
        GrammarReading r;
        if (!literal(kPos) || !name(r.pos) || !literal(kForm) || !name(r.form) || !literal(kEnd))
            return std::nullopt;
        out.push_back(std::move(r));
        if (i == t.size() - 1)
            return out;
        if (t[i++] != ',')
            return std::nullopt;
    }
}

} // namespace

void to_json(nlohmann::ordered_json &j, const GrammarReading &r) {
    j = nlohmann::ordered_json::object();
    auto &members = j.get_ref<nlohmann::ordered_json::object_t &>();
    members.emplace_back("pos", r.pos);
    members.emplace_back("form", r.form);
}

// This JSON type sorts its keys, so "form" comes before "pos" here, unlike in the ordered version.
void to_json(nlohmann::json &j, const GrammarReading &r) { j = {{"pos", r.pos}, {"form", r.form}}; }

// Must go through the same members as write_json, since the room is worked out apart from the
// writing.
std::size_t json_room(const GrammarReading &r) {
    json_record::RoomObj o;
    o("pos", r.pos)("form", r.form);
    return o.n;
}

char *write_json(char *out, const GrammarReading &r) {
    json_record::TextObj o{out};
    o("pos", r.pos)("form", r.form);
    return o.close();
}

std::vector<std::string_view> word_classes() {
    std::vector<std::string_view> out;
    for (const auto &wc : kClasses)
        out.push_back(wc.pos);
    return out;
}

// The class name must match exactly, in lower case; an unknown one gives an empty list.
std::vector<std::string_view> forms_of(std::string_view pos) {
    for (const auto &wc : kClasses)
        if (wc.pos == pos)
            return {wc.forms.begin(), wc.forms.end()};
    return {};
}

// Folding comes first so that the table check and the search for duplicates see the same spelling.
// Verb/PAST, verb/past, noun/past and noun/plural give verb/past and noun/plural: the second is a
// repeat and the third no permitted pair. Input order is kept.
std::vector<GrammarReading> normalize_readings(const std::vector<GrammarReading> &readings) {
    std::vector<GrammarReading> kept;
    for (const auto &r : readings) {
        GrammarReading n{folded(r.pos), folded(r.form)};
        if (!allowed(n.pos, n.form) || std::find(kept.begin(), kept.end(), n) != kept.end())
            continue;
        kept.push_back(std::move(n));
        if (kept.size() == kMaxReadings)
            break;
    }
    return kept;
}

std::vector<GrammarReading> parse_stored(const std::optional<std::string> &stored) {
    if (!stored)
        return {};
    // The quick reader checks only the shape, so unknown names, repeats and surplus readings still
    // have to be removed here.
    if (auto written = parse_written_form(*stored))
        return normalize_readings(*written);
    if (utf8::trim(utf8::lossy(*stored)).empty())
        return {};
    std::vector<GrammarReading> readings;
    try {
        auto value = json_strict::parse(*stored);
        if (!value.is_array())
            return {};
        for (const auto &item : value) {
            // An item of the wrong shape discards the whole list, whereas a well-formed item with
            // an unknown name loses only itself in the normalising step.
            if (!item.is_object())
                return {};
            auto pos = item.find("pos");
            auto form = item.find("form");
            if (pos == item.end() || form == item.end() || !pos->is_string() || !form->is_string())
                return {};
            readings.push_back({pos->get<std::string>(), form->get<std::string>()});
        }
    } catch (const std::exception &) {
        // Text that does not parse counts as no readings, so one bad row cannot make a card list
        // fail.
        return {};
    }
    return normalize_readings(readings);
}

// True for NULL, blank or malformed text, for "[]", and for a list in which no reading is
// permitted.
bool needs_fill(const std::optional<std::string> &stored) { return parse_stored(stored).empty(); }

// An empty list is written as "[]", and the readings are written as given, without being
// normalised.
std::string to_json(const std::vector<GrammarReading> &readings) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto &r : readings)
        arr.push_back(r);
    return json_text::dump(arr);
}

} // namespace lumora::vocabulary::grammar
