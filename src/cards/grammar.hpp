#pragma once
// Grammar readings of a card's target word (word class and form, at most two), and the rules
// every reading passes before it is stored on a card or shown: a closed set of classes, a closed
// set of forms per class, no repeats.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::vocabulary::grammar {

struct GrammarReading {
    std::string pos;
    std::string form;
    bool operator==(const GrammarReading &) const = default;
};

// {"pos": ..., "form": ...}
void to_json(nlohmann::ordered_json &j, const GrammarReading &r);
void to_json(nlohmann::json &j, const GrammarReading &r);
// The same form straight as text (base/json_record).
std::size_t json_room(const GrammarReading &r);
char *write_json(char *out, const GrammarReading &r);

// The ten word classes in their fixed order, and the forms one of them allows (none for a text
// that is not a class), in order.
std::vector<std::string_view> word_classes();
std::vector<std::string_view> forms_of(std::string_view pos);

// Each reading with its class and form trimmed and lower-cased; readings whose class is unknown
// or whose form that class does not allow are dropped, as are repeats; the first two remain.
std::vector<GrammarReading> normalize_readings(const std::vector<GrammarReading> &readings);

// The stored column as readings: absent, blank or unreadable text (anything but an array of
// objects each holding string "pos" and "form") gives none; the rest is normalised. Never fails.
std::vector<GrammarReading> parse_stored(const std::optional<std::string> &stored);

// Whether the card has no usable reading, so the model should be asked for some.
bool needs_fill(const std::optional<std::string> &stored);

// The stored form: a compact array, keys "pos" then "form"; [] for none.
std::string to_json(const std::vector<GrammarReading> &readings);

} // namespace lumora::vocabulary::grammar
