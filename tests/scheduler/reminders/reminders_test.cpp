// The review reminder and the streak nudge over a real settings table, with the local clock, the
// streak reader and the sender replaced: when each fires, what it says, and the day it records.
#include <gtest/gtest.h>

#include "scheduler/reminders/reminders.hpp"
#include "support/card_fixture.hpp"
#include "support/database_fixture.hpp"

namespace lumora::reminders {
namespace {

// One call to the replaced sender. pass() hands back the titles alone, so a test that wants the
// text reads the body from sent_ afterwards.
struct Sent {
    std::string title;
    std::string body;
};

// The callbacks in env_ read now_, streak_ and results_ at the moment they are called. A test
// therefore changes those members between passes and leaves env_ as it is, unless it needs another
// callback altogether.
class Reminders : public test::DatabaseTest {
  protected:
    Reminders() : test::DatabaseTest("lumora-reminders") {}

    void SetUp() override {
        DatabaseTest::SetUp();
        env_.local_now = [this] { return now_; };
        env_.streak = [this](const db::Database &) { return streak_; };
        // Every call is recorded, whatever results_ holds, so a title in sent_ means that a send
        // was tried and not that a channel took it.
        env_.send = [this](const db::Database &, const std::string &t, const std::string &b,
                           const notify::KeepGoing &) {
            sent_.push_back({t, b});
            return results_;
        };
    }
    void set(std::string_view key, std::string_view value) { db_->setting_set(key, value); }
    std::optional<std::string> get(std::string_view key) { return db_->setting_get(key); }
    // Turns the wall clock into the minute of the day that LocalMoment carries: 21:00 becomes 21 *
    // 60 + 0 = 1260. Nothing is range-checked here. A test that crosses into another day must name
    // that day, or it stays on 2026-03-05.
    void at(int hour, int minute, std::string day = "2026-03-05") {
        now_ = {static_cast<std::uint32_t>(hour * 60 + minute), std::move(day)};
    }
    // The word names both the video path and the card, so "late" is stored under /v/late.mp4. A
    // card stored this way is due at once, which the "1 card(s) due" text below relies on.
    void add_due_card(const std::string &word) {
        test::store(*db_, test::new_card(test::add_video(*db_, "/v/" + word + ".mp4"), word));
    }
    // The titles sent by one pass.
    std::vector<std::string> pass() {
        // Emptied first, so that the titles returned and sent_[0] belong to this pass and not to
        // an earlier one.
        sent_.clear();
        fire_reminders(*db_, env_);
        std::vector<std::string> titles;
        for (const auto &s : sent_)
            titles.push_back(s.title);
        return titles;
    }

    ReminderEnv env_;
    LocalMoment now_{0, "2026-03-05"};
    db::streak::StreakStatus streak_;
    // Empty unless a test fills it, which is the answer of a sender with no channel on. That still
    // counts as fired.
    std::vector<notify::ChannelResult> results_;
    std::vector<Sent> sent_;
};

using Titles = std::vector<std::string>;

// The accepted form is two numbers around one colon, each with at most one plus sign and any count
// of leading zeros, the hour below 24 and the minute below 60. The result is hour * 60 + minute,
// so "9:5" gives 545 and "+7:+05" gives 425.
TEST(ParseHhmm, AcceptsDigitsWithinTheDayAndNothingElse) {
    // The two long numbers guard the arithmetic. 4294967296 would wrap to hour 0 in 32 bits, and
    // 60 + 4294967295 would wrap to 59, a valid minute, if the parts were added before being
    // checked. The last entry starts with a full-width digit, which is not an ASCII one.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"21:00", 1260u},
        {"9:5", 545u},
        {"00:00", 0u},
        {"23:59", 1439u},
        {"+7:+05", 425u},
        {"0007:0", 420u},
        {"24:00", {}},
        {"12:60", {}},
        {"12", {}},
        {"12:00:00", {}},
        {" 21:00", {}},
        {"21:00 ", {}},
        {"", {}},
        {":", {}},
        {"12:", {}},
        {"-1:00", {}},
        {"++1:00", {}},
        {"4294967296:0", {}},
        {"1:4294967295", {}},
        {"２1:00", {}},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(parse_hhmm(text), expected) << '"' << text << '"';
}

TEST(LocalMoment, ReadsTheMachineZone) {
    // Set before the call, because the zone has to be in place when local_moment converts the
    // instant.
    setenv("TZ", "Asia/Tokyo", 1);
    // 2026-03-05 12:34:56 UTC is 21:34 in Tokyo.
    const auto m =
        local_moment(std::chrono::system_clock::time_point{std::chrono::seconds{1772714096}});
    unsetenv("TZ");
    // The 56 seconds are dropped, not rounded up to 21:35.
    EXPECT_EQ(m.minute_of_day, 21u * 60 + 34);
    EXPECT_EQ(m.today, "2026-03-05");
}

// Two things decide here: the minute of the day must have reached the set time, and the day stored
// under kReminderLastFiredKey must differ from today.
TEST_F(Reminders, ReviewReminderFiresOnceADayFromItsTime) {
    set(kRemindersEnabledKey, "true");
    set(kReminderTimeKey, "21:00");
    add_due_card("late");

    // Minute 1239, one short of 1260. A pass that is too early must not record the day, or the
    // reminder would be lost for that evening.
    at(20, 59);
    EXPECT_EQ(pass(), Titles{});
    EXPECT_EQ(get(kReminderLastFiredKey), std::nullopt);
    // The set time itself already counts.
    at(21, 0);
    EXPECT_EQ(pass(), Titles{"Time to review"});
    EXPECT_EQ(sent_[0].body, "You have 1 card(s) due for review.");
    EXPECT_EQ(get(kReminderLastFiredKey), "2026-03-05");
    // Still past the time, but the recorded day is now today, and that alone holds the reminder
    // back.
    at(23, 30);
    EXPECT_EQ(pass(), Titles{});
    at(21, 0, "2026-03-06");
    EXPECT_EQ(pass(), Titles{"Time to review"});

    // A start long after the time, the day not yet fired: the first pass sends it.
    at(23, 30, "2026-03-07");
    EXPECT_EQ(pass(), Titles{"Time to review"});
}

TEST_F(Reminders, NoDueCardsWritesNothingUntilCardsFallDue) {
    set(kRemindersEnabledKey, "true");
    set(kReminderTimeKey, "21:00");
    // The time has come and the switch is on, so the lack of due cards is the only thing missing.
    // Because the day is left unwritten, a card that falls due an hour later can still bring the
    // reminder.
    at(21, 0);
    EXPECT_EQ(pass(), Titles{});
    EXPECT_EQ(get(kReminderLastFiredKey), std::nullopt);
    add_due_card("late");
    at(22, 1);
    EXPECT_EQ(pass(), Titles{"Time to review"});
}

TEST_F(Reminders, OnlyExactlyTrueSwitchesTheReviewReminderOn) {
    add_due_card("late");
    set(kReminderTimeKey, "21:00");
    // An hour past the set time with a card due, so the switch is all that can keep these passes
    // silent.
    at(22, 0);
    // The value is compared as it stands, without trimming or folding case.
    for (const char *off : {"TRUE", "1", " true", "true ", ""}) {
        set(kRemindersEnabledKey, off);
        EXPECT_EQ(pass(), Titles{}) << off;
    }
    db_->setting_set(kReminderTimeKey, "21:00");
    set(kRemindersEnabledKey, "true");
    // This is the same day as the silent passes above, so it also shows that they recorded
    // nothing.
    EXPECT_EQ(pass(), Titles{"Time to review"});
}

TEST_F(Reminders, NoReminderTimeMeansNoReviewReminder) {
    add_due_card("late");
    set(kRemindersEnabledKey, "true");
    // The last minute of the day: any built-in time would have been reached by now. The streak
    // nudge differs, as it falls back to 21:00 when its time is absent.
    at(23, 59);
    EXPECT_EQ(pass(), Titles{});
}

TEST_F(Reminders, FailingOrNoChannelsStillCountAsFired) {
    add_due_card("late");
    set(kRemindersEnabledKey, "true");
    set(kReminderTimeKey, "21:00");
    // One failure with a text and one without, since a missing text has to be printed as
    // "unknown".
    results_ = {{"local", false, "no notification service"}, {"email", false, std::nullopt}};
    at(21, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(), Titles{"Time to review"});
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[reminders] channel 'local' failed: no notification service\n"),
              std::string::npos);
    EXPECT_NE(err.find("[reminders] channel 'email' failed: unknown\n"), std::string::npos);
    // Failed channels still use up the day, so a broken channel does not bring a new attempt on
    // each pass.
    EXPECT_EQ(get(kReminderLastFiredKey), "2026-03-05");

    // The real sender with every channel off answers nothing; the day is written all the same.
    db_->setting_set(notify::kLocalEnabledKey, "false");
    env_.send = notify::send_all;
    // Asked directly first. If some channel did answer, the check below would prove nothing about
    // an empty answer, so the test stops here.
    ASSERT_TRUE(notify::send_all(*db_, "t", "b").empty());
    at(21, 0, "2026-03-06");
    // Called without pass(), because the sender now in env_ does not fill sent_.
    fire_reminders(*db_, env_);
    EXPECT_EQ(get(kReminderLastFiredKey), "2026-03-06");
}

// Quitting cuts the send off before any channel took it: the reminder is not spent, and the next
// pass (the next start) sends it. A channel that took it before the stop spends it.
TEST_F(Reminders, ASendCutOffByTheStopFiresAgain) {
    add_due_card("late");
    set(kRemindersEnabledKey, "true");
    set(kReminderTimeKey, "21:00");
    bool stopping = true;
    // Holds a reference to the local flag, so flipping stopping later takes effect without setting
    // the callback again.
    env_.keep_going = [&stopping] { return !stopping; };
    // The same kind of failure that spends the day in the test above. What differs is that
    // keep_going answers false by the time the send returns.
    results_ = {{"telegram", false, "telegram send: stopped"}};
    at(21, 5);
    testing::internal::CaptureStderr();
    // The send was attempted, so its title is recorded here even though the reminder counts as
    // postponed.
    EXPECT_EQ(pass(), Titles{"Time to review"});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("postponed"), std::string::npos);
    EXPECT_EQ(get(kReminderLastFiredKey), std::nullopt);

    stopping = false;
    results_ = {{"telegram", true, std::nullopt}};
    // The clock has not moved since the postponed pass, so it is the unwritten day that lets this
    // one fire.
    EXPECT_EQ(pass(), Titles{"Time to review"});
    EXPECT_EQ(get(kReminderLastFiredKey), "2026-03-05");
    EXPECT_EQ(pass(), Titles{});

    // Reached one channel before the stop: spent.
    at(21, 5, "2026-03-06");
    stopping = true;
    // One channel that took the message is enough to record the day. Sending again would repeat it
    // on that channel for the sake of the one that was stopped.
    results_ = {{"local", true, std::nullopt}, {"telegram", false, "telegram send: stopped"}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(), Titles{"Time to review"});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(get(kReminderLastFiredKey), "2026-03-06");
}
TEST_F(Reminders, StreakNudgeTimesAndConditions) {
    set(kNudgeEnabledKey, "true");
    // 3 of 5 done with the goal not met leaves 5 - 3 = 2, the number in the text below.
    streak_ = {.streak_days = 4, .today_count = 3, .daily_goal = 5, .goal_met_today = false};

    // Absent: from 21:00.
    at(20, 59);
    EXPECT_EQ(pass(), Titles{});
    at(21, 0);
    EXPECT_EQ(pass(), Titles{"Streak at risk"});
    EXPECT_EQ(sent_[0].body, "Your 4-day streak ends today \u2014 2 more to reach your goal.");
    EXPECT_EQ(get(kNudgeLastFiredKey), "2026-03-05");
    EXPECT_EQ(pass(), Titles{});

    set(kNudgeTimeKey, "9:5");
    // "9:5" is minute 545 and this is 544. The new day matters too, since 2026-03-05 is already
    // recorded as fired.
    at(9, 4, "2026-03-06");
    EXPECT_EQ(pass(), Titles{});
    at(9, 5, "2026-03-06");
    EXPECT_EQ(pass(), Titles{"Streak at risk"});

    // Gives the last digit of the day: 7, 8, 9, 0, 1, 2 over the six values. None of them is the
    // recorded 2026-03-06, so the day cannot be what silences the nudge.
    int day = 7;
    // A time that is present but cannot be parsed turns the nudge off. It does not fall back to
    // 21:00 as an absent one does, which 23:59 would reveal.
    for (const char *never : {"24:00", "12:60", "12", "12:00:00", " 21:00", ""}) {
        set(kNudgeTimeKey, never);
        at(23, 59, "2026-03-0" + std::to_string(day++ % 10));
        EXPECT_EQ(pass(), Titles{}) << '"' << never << '"';
    }
}

TEST_F(Reminders, StreakNudgeNeedsAStreakAtRiskAndAsksForAtLeastOneMore) {
    set(kNudgeEnabledKey, "true");
    at(22, 0);
    // With no streak there is nothing to lose, however far away the goal is.
    streak_ = {.streak_days = 0, .today_count = 0, .daily_goal = 5, .goal_met_today = false};
    EXPECT_EQ(pass(), Titles{});
    streak_ = {.streak_days = 3, .today_count = 5, .daily_goal = 5, .goal_met_today = true};
    EXPECT_EQ(pass(), Titles{});
    EXPECT_EQ(get(kNudgeLastFiredKey), std::nullopt);

    // At or above the goal without the goal counted as met: still one more.
    streak_ = {.streak_days = 3, .today_count = 7, .daily_goal = 5, .goal_met_today = false};
    EXPECT_EQ(pass(), Titles{"Streak at risk"});
    EXPECT_EQ(sent_[0].body, "Your 3-day streak ends today \u2014 1 more to reach your goal.");

    // A streak that cannot be read: no nudge, nothing written.
    env_.streak = [](const db::Database &) -> db::streak::StreakStatus {
        throw std::runtime_error("locked");
    };
    // A fresh day, so that the record of 2026-03-05 cannot be the reason for the silence. The
    // exception must also stay inside fire_reminders, or pass() would throw.
    at(22, 0, "2026-03-06");
    EXPECT_EQ(pass(), Titles{});
    EXPECT_EQ(get(kNudgeLastFiredKey), "2026-03-05");
}

} // namespace
} // namespace lumora::reminders
