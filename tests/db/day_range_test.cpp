// Local days as spans of instants, across zones and clock changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <date/tz.h>

#include "db/day_range.hpp"

using namespace lumora::db;

TEST(DayRange, BoundsAcrossZonesAndClockChanges) {
    struct Case {
        const char *zone;
        const char *day;
        std::int64_t start;
        std::int64_t end;
    };
    const Case cases[] = {
        {"UTC", "1970-01-01", 0, 86'400'000},
        {"Asia/Kolkata", "2024-06-01", 1'717'180'200'000, 1'717'180'200'000 + 86'400'000},
        // Year end: the next day is 1 January of the next year.
        {"Europe/Berlin", "2024-12-31", 1'735'599'600'000, 1'735'686'000'000},
        // Clock change at 02:00, not at midnight: a 23-hour day from an ordinary midnight.
        {"Europe/Berlin", "2024-03-31", 1'711'839'600'000, 1'711'922'400'000},
        // Midnight skipped (00:00 -> 01:00): the day starts at 01:00 and lasts 23 hours.
        {"America/Sao_Paulo", "2018-11-04", 1'541'300'400'000, 1'541'383'200'000},
        {"America/Havana", "2023-03-12", 1'678'597'200'000, 1'678'680'000'000},
        {"Asia/Beirut", "2023-03-26", 1'679'781'600'000, 1'679'781'600'000 + 82'800'000},
        // Midnight repeated (01:00 -> 00:00): the first one; the day lasts 25 hours.
        {"America/Havana", "2023-11-05", 1'699'156'800'000, 1'699'246'800'000},
    };
    for (const auto &c : cases) {
        const auto *zone = date::locate_zone(c.zone);
        auto b = day_range::bounds(c.day, zone);
        ASSERT_TRUE(b) << c.zone << " " << c.day;
        EXPECT_EQ(b->first, c.start) << c.zone << " " << c.day;
        EXPECT_EQ(b->second, c.end) << c.zone << " " << c.day;
    }
}

TEST(DayRange, InvalidDaysHaveNoBounds) {
    const auto *zone = date::locate_zone("UTC");
    for (const char *text : {"2024-02-30", "2024-01-01x", "2024-01-01 ", " 2024-01-01",
                             "2024/01/01", "2024-13-01", "", "yesterday", "2024-01"}) {
        EXPECT_EQ(day_range::bounds(text, zone), std::nullopt) << text;
    }
    EXPECT_EQ(day_range::midnight_in(date::year{2023} / 2 / 29, zone), std::nullopt);
}

TEST(DayRange, LocalZoneFollowsTz) {
    const char *old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "America/Sao_Paulo", 1);
    EXPECT_EQ(day_range::bounds("2018-11-04"),
              (std::optional<std::pair<std::int64_t, std::int64_t>>{
                  {1'541'300'400'000, 1'541'383'200'000}}));
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
}
