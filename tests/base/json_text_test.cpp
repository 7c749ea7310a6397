#include "base/json_text.hpp"

#include <random>

#include <gtest/gtest.h>

namespace lumora {
namespace {

using Json = nlohmann::ordered_json;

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

} // namespace
} // namespace lumora
