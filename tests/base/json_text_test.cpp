#include "base/json_text.hpp"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace lumora {
namespace {

using Json = nlohmann::ordered_json;

std::string between(const char *begin, const char *end) {
    return std::string(begin, static_cast<std::size_t>(end - begin));
}

std::string reference(const Json &v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(JsonText, SameTextAsTheLibraryDump) {
    Json record = Json::object();
    record["z_first"] = 1; // member order is the record's, not sorted
    record["text"] = "plain \"quoted\" back\\slash\ttab\nline\r\b\f\x01\x1f\x7f end";
    record["utf8"] = "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80";
    record["bad"] = std::string("a\xff"
                                "b\xc3"
                                "\xe0\x80\x80 \xed\xa0\x80 \xf4\x90\x80\x80 z");
    record[std::string("k\xfe")] = nullptr;
    record["reals"] = Json::array(
        {0.0, -0.0, 1.0, 0.1, 1e20, 1e-7, 2.5e300, 123456789.125, std::nan(""), INFINITY});
    record["ints"] = Json::array({0, -1, INT64_MIN, INT64_MAX, UINT64_MAX});
    record["nested"] = Json::array({Json::object(), Json::array(), true, false, nullptr, ""});
    record["bytes"] = Json::binary({1, 2, 3});
    EXPECT_EQ(json_text::dump(record), reference(record));
    EXPECT_EQ(json_text::dump(record).rfind(R"({"z_first":1,"text":)", 0), 0u);

    // Random strings over the bytes that matter: controls, quotes, ASCII and UTF-8 lead and
    // continuation bytes in every combination, valid or not.
    std::mt19937 rng(7);
    const unsigned char alphabet[] = {0x00, 0x09, 0x1f, '"',  '\\', 'a',  0x7f, 0x80, 0xbf, 0xc2,
                                      0xc0, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0xa0};
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        const int len = static_cast<int>(rng() % 12);
        for (int i = 0; i < len; ++i)
            s.push_back(static_cast<char>(alphabet[rng() % sizeof alphabet]));
        Json v = Json::array({s, Json::object({{s, s}})});
        ASSERT_EQ(json_text::dump(v), reference(v)) << round;
    }
}

// Written values travel as they are; the writers give what the library's dump gives, in no more
// room than they claim (longer strings than above, so that the eight-byte scan meets every byte
// at every offset).
TEST(JsonText, WrittenValuesAndTheirWriters) {
    const std::string text = R"([{"a":1},"x"])";
    const Json written = json_text::written(std::vector<std::uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(json_text::written_text(written), text);
    EXPECT_FALSE(json_text::is_bytes(written));
    EXPECT_EQ(json_text::dump(Json::array({written, 2})), "[" + text + ",2]");
    const Json bytes = Json::binary({1, 2, 3});
    EXPECT_TRUE(json_text::is_bytes(bytes));
    EXPECT_FALSE(json_text::written_text(bytes));
    EXPECT_FALSE(json_text::written_text(Json("[]")));

    std::mt19937 rng(11);
    const unsigned char alphabet[] = {0x00, 0x09, 0x1f, '"',  '\\', 'a',  'b',  ' ',  0x7f, 0x80,
                                      0xbf, 0xc2, 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0xff, 0x9f};
    for (int round = 0; round < 3000; ++round) {
        std::string s;
        const int len = static_cast<int>(rng() % 40);
        // Mostly plain letters, as real texts are, with a special byte now and then.
        for (int i = 0; i < len; ++i)
            s.push_back(rng() % 4 ? static_cast<char>('a' + rng() % 26)
                                  : static_cast<char>(alphabet[rng() % sizeof alphabet]));
        std::vector<char> room(json_text::string_room(s));
        const char *end = json_text::write_string(room.data(), s);
        ASSERT_LE(end - room.data(), static_cast<std::ptrdiff_t>(room.size()));
        ASSERT_EQ(between(room.data(), end), reference(Json(s))) << round;
    }
    for (double x :
         {0.0, -0.0, 0.1, 3.6, 1e20, 1e-7, 2.5e300, -123456789.125, std::nan(""), -HUGE_VAL}) {
        char room[json_text::kRealRoom];
        EXPECT_EQ(between(room, json_text::write_real(room, x)), reference(Json(x))) << x;
    }
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN, INT64_MAX}) {
        char room[json_text::kIntegerRoom];
        EXPECT_EQ(between(room, json_text::write_integer(room, v)), reference(Json(v)));
    }
}

// A 32-bit real carried by a JSON value prints as its shortest text and reads back as itself.
TEST(JsonText, FloatsPrintAsTheirShortestText) {
    const struct {
        float value;
        const char *text;
    } cases[] = {
        {0.3f, "0.3"},
        {142.6f, "142.6"},
        {6.3f, "6.3"},
        {0.13381197f, "0.13381197"},
        {1.0f, "1.0"},
        {-0.0f, "-0.0"},
        {16777216.0f, "16777216.0"},
        {3.4028235e38f, "3.4028235e+38"},
        {1e-45f, "1e-45"},
    };
    for (const auto &c : cases) {
        const Json j = json_text::float_value(c.value);
        EXPECT_EQ(j.dump(), c.text) << c.text;
        EXPECT_EQ(static_cast<float>(Json::parse(j.dump()).get<double>()), c.value) << c.text;
    }
    EXPECT_TRUE(std::isnan(json_text::float_value(std::nanf(""))));
    EXPECT_EQ(json_text::float_value(INFINITY), INFINITY);
}

} // namespace
} // namespace lumora
