/*
 * Checks which highlight payloads validate_highlights_json accepts and the exact message for those
 * it refuses. Each table row builds JSON text from a valid stroke with a few fields changed, runs
 * it through a helper that turns the outcome into a string, and compares that string. The stroke
 * cap and unparsable text are checked after the table.
 */
#include "subtitles/highlights.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace lumora::highlights {
namespace {
using nlohmann::json;

// Starts from a valid stroke and overlays `extra`: a null value removes the key, any other value
// sets or adds it. So {"color", nullptr} tests a missing color, not a color that is null.
json stroke(json extra = json::object()) {
    json s = {{"exact", "word"}, {"prefix", ""}, {"suffix", ""}, {"color", "#ffcc00"}};
    for (auto &[k, v] : extra.items()) {
        if (v.is_null())
            s.erase(k);
        else
            s[k] = v;
    }
    return s;
}

// Turns acceptance into "ok" and an Error into its message, so one table covers both. An exception
// of another type escapes and fails the test.
std::string check(const std::string &text) {
    try {
        validate_highlights_json(text);
        return "ok";
    } catch (const Error &e) {
        return e.message();
    }
}

TEST(Highlights, ValidationTable) {
    // 500 accented letters take 1000 bytes in UTF-8 and must pass, which shows that the length
    // limit counts characters and not bytes.
    std::string accented;
    for (int i = 0; i < 500; ++i)
        accented += "é";
    // Accepted rows come first: either color alone is enough, hex digits may be of either case,
    // and an unknown key such as "x" is tolerated. The refused rows mostly break one rule each, so
    // the message can be tied to that rule.
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "ok"},
        {json::array({stroke()}).dump(), "ok"},
        {json::array({stroke({{"color", nullptr}, {"textColor", "#00FF00"}})}).dump(), "ok"},
        {json::array({stroke({{"color", "#aBc123"}, {"textColor", "#000000"}, {"x", 1}})}).dump(),
         "ok"},
        {json::array({stroke({{"exact", std::string(500, 'a')}})}).dump(), "ok"},
        {json::array({stroke({{"exact", accented}})}).dump(), "ok"},
        {"{}", "highlights: payload must be an array"},
        {json::array({stroke(), 3}).dump(), "highlights: each stroke must be an object"},
        {json::array({stroke({{"exact", nullptr}})}).dump(),
         "highlights: `exact` must be a string"},
        {json::array({stroke({{"exact", 5}})}).dump(), "highlights: `exact` must be a string"},
        {json::array({stroke({{"exact", ""}})}).dump(),
         "highlights: `exact` must be 1..=500 characters, got 0"},
        {json::array({stroke({{"exact", std::string(501, 'a')}})}).dump(),
         "highlights: `exact` must be 1..=500 characters, got 501"},
        {json::array({stroke({{"prefix", nullptr}})}).dump(),
         "highlights: `prefix` must be a string"},
        {json::array({stroke({{"suffix", 1}})}).dump(), "highlights: `suffix` must be a string"},
        {json::array({stroke({{"color", 16}})}).dump(), "highlights: `color` must be a string"},
        {json::array({stroke({{"color", "#fc0"}})}).dump(),
         "highlights: `#fc0` is not a #rrggbb color"},
        {json::array({stroke({{"color", "#ffcc00 "}})}).dump(),
         "highlights: `#ffcc00 ` is not a #rrggbb color"},
        {json::array({stroke({{"textColor", "ffcc00"}})}).dump(),
         "highlights: `ffcc00` is not a #rrggbb color"},
        {json::array({stroke({{"color", "#gggggg"}})}).dump(),
         "highlights: `#gggggg` is not a #rrggbb color"},
        {json::array({stroke({{"color", nullptr}})}).dump(),
         "highlights: a stroke needs `color`, `textColor`, or both"},
        // The first bad stroke decides.
        {json::array({stroke({{"exact", ""}}), stroke({{"color", 1}})}).dump(),
         "highlights: `exact` must be 1..=500 characters, got 0"},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(check(text), expected) << text;

    // Twenty strokes are still accepted and twenty-one are not, so the cap is inclusive.
    EXPECT_EQ(check(json(std::vector<json>(20, stroke())).dump()), "ok");
    EXPECT_EQ(check(json(std::vector<json>(21, stroke())).dump()),
              "highlights: 21 strokes exceeds the cap of 20");
    // Only the start of the message is compared, since the rest comes from the JSON parser and may
    // differ between its versions. Empty text counts as invalid JSON too.
    for (const char *bad : {"", "[", "not json"})
        EXPECT_EQ(check(bad).rfind("highlights: not valid JSON: ", 0), 0u) << bad;
}

} // namespace
} // namespace lumora::highlights
