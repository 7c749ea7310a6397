// Next-run times in named zones across both clock changes, and the schedule's JSON text.
#include <gtest/gtest.h>

#include <date/tz.h>

#include "base/error.hpp"
#include "scheduler/schedule.hpp"
#include "support/scoped_env.hpp"

using namespace lumora::scheduler::schedule;
using namespace std::chrono;

namespace {

// The two zones change their clocks on different dates and at different hours. In 2024 New York
// skips 02:00 to 03:00 on 10 March and repeats 01:00 to 02:00 on 3 November. Berlin skips 02:00 to
// 03:00 on 31 March and repeats that hour on 27 October.
constexpr const char *kNewYork = "America/New_York";
constexpr const char *kBerlin = "Europe/Berlin";

// A clock reading without a zone. It may name a time that is skipped or repeated, and in() settles
// which instant is meant.
date::local_seconds wall(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    return date::local_days{date::year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}
// `t` in `zone`; `c` picks between the two instants of a repeated hour.
sys_seconds in(const char *zone, date::local_seconds t, date::choose c = date::choose::earliest) {
    // Passing a choice keeps to_sys from throwing on a repeated or skipped local time.
    return date::locate_zone(zone)->to_sys(t, c);
}

} // namespace

// Every adds elapsed minutes, at least 5, and ignores the clock: 60 minutes after 01:30 on 10
// March reads 03:30. Daily and Weekly search for a clock time strictly after now, so a run exactly
// at 09:00 leads to the next day. Weekdays count from Sunday as 0, which puts Wednesday at 3.
TEST(ScheduleNextAfter, TableInNamedZones) {
    // Picks the second pass through a repeated hour, after the clocks have gone back.
    const auto late = date::choose::latest;
    // A skipped time runs at the first instant after the gap, a repeated one at its second
    // occurrence, so each gives one run that day. Hour 24, minute 60 and weekday 7 match no clock
    // time and fall back to 24 hours from now.
    const struct {
        const char *name;
        const char *zone;
        Schedule schedule;
        sys_seconds now;
        // Compared as an instant, so an answer with the right clock reading in the wrong half of a
        // repeated hour still fails.
        sys_seconds expected;
    } cases[] = {
        {"every 30", kBerlin, Every{30}, in(kBerlin, wall(2024, 5, 15, 10, 7, 13)),
         in(kBerlin, wall(2024, 5, 15, 10, 37, 13))},
        {"every 0 is 5", kBerlin, Every{0}, in(kBerlin, wall(2024, 5, 15, 10, 0)),
         in(kBerlin, wall(2024, 5, 15, 10, 5))},
        {"every 1 is 5", kBerlin, Every{1}, in(kBerlin, wall(2024, 5, 15, 10, 0)),
         in(kBerlin, wall(2024, 5, 15, 10, 5))},
        {"every 60 over the spring change", kNewYork, Every{60},
         in(kNewYork, wall(2024, 3, 10, 1, 30)), in(kNewYork, wall(2024, 3, 10, 3, 30))},
        {"every 60 over the autumn change", kNewYork, Every{60},
         in(kNewYork, wall(2024, 11, 3, 1, 30)), in(kNewYork, wall(2024, 11, 3, 1, 30), late)},
        {"daily a second early", kBerlin, Daily{9, 0}, in(kBerlin, wall(2024, 5, 15, 8, 59, 59)),
         in(kBerlin, wall(2024, 5, 15, 9, 0))},
        {"daily exactly at the time", kBerlin, Daily{9, 0}, in(kBerlin, wall(2024, 5, 15, 9, 0)),
         in(kBerlin, wall(2024, 5, 16, 9, 0))},
        // 2024-05-15 is a Wednesday.
        {"weekly today, later", kBerlin, Weekly{3, 9, 0}, in(kBerlin, wall(2024, 5, 15, 8, 0)),
         in(kBerlin, wall(2024, 5, 15, 9, 0))},
        {"weekly today, passed", kBerlin, Weekly{3, 9, 0}, in(kBerlin, wall(2024, 5, 15, 10, 0)),
         in(kBerlin, wall(2024, 5, 22, 9, 0))},
        {"weekly Wednesday from a Sunday", kNewYork, Weekly{3, 9, 0},
         in(kNewYork, wall(2024, 5, 12, 10, 0)), in(kNewYork, wall(2024, 5, 15, 9, 0))},
        {"skipped 02:30 moves to 03:00", kNewYork, Daily{2, 30},
         in(kNewYork, wall(2024, 3, 10, 0, 0)), in(kNewYork, wall(2024, 3, 10, 3, 0))},
        {"02:30 the day before", kNewYork, Daily{2, 30}, in(kNewYork, wall(2024, 3, 9, 0, 0)),
         in(kNewYork, wall(2024, 3, 9, 2, 30))},
        {"02:30 the day after", kNewYork, Daily{2, 30}, in(kNewYork, wall(2024, 3, 10, 4, 0)),
         in(kNewYork, wall(2024, 3, 11, 2, 30))},
        {"skipped 02:30 in Berlin", kBerlin, Daily{2, 30}, in(kBerlin, wall(2024, 3, 31, 0, 0)),
         in(kBerlin, wall(2024, 3, 31, 3, 0))},
        {"repeated 01:30 takes the second", kNewYork, Daily{1, 30},
         in(kNewYork, wall(2024, 11, 3, 0, 0)), in(kNewYork, wall(2024, 11, 3, 1, 30), late)},
        {"between the two 01:30s", kNewYork, Daily{1, 30}, in(kNewYork, wall(2024, 11, 3, 1, 45)),
         in(kNewYork, wall(2024, 11, 3, 1, 30), late)},
        {"at the second 01:30", kNewYork, Daily{1, 30},
         in(kNewYork, wall(2024, 11, 3, 1, 30), late), in(kNewYork, wall(2024, 11, 4, 1, 30))},
        {"repeated 02:30 in Berlin", kBerlin, Daily{2, 30}, in(kBerlin, wall(2024, 10, 27, 0, 0)),
         in(kBerlin, wall(2024, 10, 27, 2, 30), late)},
        {"hour 24", kBerlin, Daily{24, 0}, in(kBerlin, wall(2024, 3, 30, 12, 0)),
         in(kBerlin, wall(2024, 3, 30, 12, 0)) + hours{24}},
        {"minute 60", kBerlin, Weekly{1, 9, 60}, in(kBerlin, wall(2024, 3, 30, 12, 0)),
         in(kBerlin, wall(2024, 3, 30, 12, 0)) + hours{24}},
        // Across the spring change: exactly 86,400 s, 25 wall-clock hours.
        {"weekday 7", kBerlin, Weekly{7, 9, 0}, in(kBerlin, wall(2024, 3, 30, 12, 0)),
         in(kBerlin, wall(2024, 3, 31, 13, 0))},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.schedule.next_after(c.now, date::locate_zone(c.zone)), c.expected) << c.name;

    // The largest interval is computed in 64 bits.
    const sys_seconds now{seconds{1'700'000'000}};
    // 4,294,967,295 minutes are 257,698,037,700 seconds, far more than 32 bits can hold.
    EXPECT_EQ(Schedule(Every{4'294'967'295u}).next_after(now, date::locate_zone(kBerlin)),
              now + seconds{4'294'967'295LL * 60});
    // Instants no clock shows take the fallback instead of leaving the calendar.
    const sys_seconds far{seconds{std::numeric_limits<std::int64_t>::max() - 10}};
    // The 24-hour fallback would overflow, with only 10 seconds left before the largest value, so
    // the result stops at that value.
    EXPECT_EQ(Schedule(Daily{9, 0}).next_after(far, date::locate_zone(kBerlin)),
              sys_seconds{seconds{std::numeric_limits<std::int64_t>::max()}});
}

TEST(ScheduleNextAfter, MachineZoneComesFromTZ) {
    // Names the zone through the environment, since next_after_local takes no zone argument. The
    // guard lasts until the test ends.
    lumora::test::ScopedEnv tz("TZ", kNewYork);
    const auto now = in(kNewYork, wall(2024, 11, 3, 0, 0));
    // Works in plain epoch seconds on both sides. The answer lies two and a half hours after
    // midnight, as the hour from 01:00 passes twice.
    EXPECT_EQ(
        Schedule(Daily{1, 30}).next_after_local(now.time_since_epoch().count()),
        in(kNewYork, wall(2024, 11, 3, 1, 30), date::choose::latest).time_since_epoch().count());
}

TEST(ScheduleJson, WritesCompactWithKindFirst) {
    EXPECT_EQ(to_json_text(Every{30}), R"({"kind":"every","minutes":30})");
    EXPECT_EQ(to_json_text(Daily{9, 5}), R"({"kind":"daily","hour":9,"minute":5})");
    EXPECT_EQ(to_json_text(Weekly{3, 9, 0}),
              R"({"kind":"weekly","weekday":3,"hour":9,"minute":0})");
    // These values include an hour of 24, a minute of 60 and a weekday of 7. Reading accepts them,
    // and it is next_after that deals with them through its fallback.
    for (const Schedule s :
         {Schedule(Every{4'294'967'295u}), Schedule(Daily{24, 60}), Schedule(Weekly{7, 0, 0})})
        EXPECT_EQ(parse_schedule(to_json_text(s)), s);
}

TEST(ScheduleJson, ReadsLenientFormsAndRefusesBadOnes) {
    // Unknown fields are ignored, the kind may come last and blanks around the text are allowed.
    // The array form has no names, so its order is fixed: kind, weekday, hour, minute.
    const std::pair<const char *, Schedule> good[] = {
        {R"({"kind":"daily","hour":9,"minute":0,"note":"x"})", Daily{9, 0}},
        {R"({"hour":9,"minute":0,"weekday":2,"kind":"weekly"})", Weekly{2, 9, 0}},
        {R"(["weekly",2,9,0])", Weekly{2, 9, 0}},
        {" {\"kind\":\"every\",\"minutes\":4294967295}\n ", Every{4'294'967'295u}},
    };
    for (const auto &[text, expected] : good)
        EXPECT_EQ(parse_schedule(text), expected) << text;

    // The second text is a fragment that the error must contain, not the whole message. For arrays
    // the reported length leaves out the kind, so ["daily",9] has length 1 and ["daily",9,0,0]
    // length 3. 4294967296 is one more than the largest interval.
    const std::pair<const char *, const char *> bad[] = {
        {R"({"kind":"hourly","minutes":5})", "unknown variant `hourly`"},
        {R"({"kind":"daily","hour":9})", "missing field `minute`"},
        {R"({"hour":9,"minute":0})", "missing field `kind`"},
        {R"({"kind":"daily","hour":-1,"minute":0})", "integer `-1`"},
        {R"({"kind":"daily","hour":1.5,"minute":0})", "floating point"},
        {R"({"kind":"every","minutes":4294967296})", "integer `4294967296`"},
        {R"({"kind":"daily","hour":9,"minute":0} x)", "line 1, column"},
        {R"({"kind":"daily","hour":9,"hour":10,"minute":0})", "duplicate field `hour`"},
        {R"(["daily",9])", "invalid length 1"},
        {R"(["daily",9,0,0])", "invalid length 3"},
        {R"("daily")", "invalid type"},
    };
    for (const auto &[text, part] : bad) {
        try {
            parse_schedule(text);
            // Reached when the text was accepted. It marks the test as failed and lets the
            // remaining texts be tried.
            ADD_FAILURE() << "read: " << text;
        } catch (const lumora::Error &e) {
            // Only lumora::Error is caught, so any other exception type leaves the loop and fails
            // the test.
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos)
                << text << ": " << e.what();
        }
    }
}
