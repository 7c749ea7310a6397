#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "host/headless.hpp"
#include "main/command_list.hpp"
#include "main/command_table.hpp"

namespace lumora::main {
namespace {

using commands::CommandKind;

TEST(CommandList, CountsByArea) {
    struct Counts {
        int all = 0, sync = 0, async = 0, command_error = 0;
        bool operator==(const Counts &) const = default;
    };
    const std::map<Area, Counts> expected = {
        {Area::Shell, {18, 11, 7, 4}},
        {Area::DatabaseBackup, {2, 0, 2, 0}},
        {Area::MediaLibrary, {43, 0, 43, 42}},
        {Area::SubtitlesSpeakers, {48, 0, 48, 48}},
        {Area::SubtitleGeneration, {15, 8, 7, 6}},
        {Area::Pronunciation, {23, 3, 20, 16}},
        {Area::StudyCards, {52, 0, 52, 2}},
        {Area::PracticeProgress, {37, 2, 35, 17}},
        {Area::LlmProviders, {14, 5, 9, 0}},
        {Area::VocabularyContent, {33, 3, 30, 4}},
        {Area::CoachAgent, {6, 4, 2, 0}},
        {Area::Connectors, {17, 9, 8, 0}},
        {Area::Scheduler, {14, 7, 7, 0}},
        {Area::VoiceConversation, {21, 13, 8, 0}},
        {Area::SemanticSearch, {9, 1, 8, 0}},
    };
    std::map<Area, Counts> got;
    std::set<std::string_view> names;
    for (const auto &c : command_list()) {
        EXPECT_TRUE(names.insert(c.name).second) << "listed twice: " << c.name;
        auto &n = got[c.area];
        ++n.all;
        ++(c.kind == CommandKind::Sync ? n.sync : n.async);
        if (c.failure == ListedFailure::CommandError)
            ++n.command_error;
    }
    EXPECT_EQ(names.size(), 352u);
    EXPECT_EQ(got.size(), expected.size()) << "a command is listed under an area not counted here";
    for (const auto &[area, want] : expected) {
        const auto &have = got[area];
        EXPECT_EQ(have.all, want.all) << area_name(area);
        EXPECT_EQ(have.sync, want.sync) << area_name(area);
        EXPECT_EQ(have.async, want.async) << area_name(area);
        EXPECT_EQ(have.command_error, want.command_error) << area_name(area);
    }
    // The one asynchronous command bound through a synchronous adapter stays asynchronous.
    ASSERT_NE(find_listed("content_langs"), nullptr);
    EXPECT_EQ(find_listed("content_langs")->kind, CommandKind::Async);
    EXPECT_EQ(find_listed("contentLangs"), nullptr);
}

// Every bound name is a listed one, with its listed kind and failure type; the names still to be
// bound are printed, by area, so each area can see what it owes.
TEST(CommandList, TableAgreesWithTheList) {
    host::PrintingEventSink events{stderr};
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{events, dialogs, window};
    commands::Registry registry(app, command_table()); // throws on a name bound twice

    std::set<std::string_view> bound;
    for (const auto &spec : registry.commands()) {
        const auto *listed = find_listed(spec.name);
        ASSERT_NE(listed, nullptr) << "bound but not a listed command: " << spec.name;
        bound.insert(listed->name);
        EXPECT_EQ(spec.kind, listed->kind) << spec.name;
        EXPECT_TRUE(failure_matches(listed->failure, spec.failure)) << spec.name;
        EXPECT_TRUE(static_cast<bool>(spec.handler)) << spec.name;
    }

    std::map<Area, std::string> missing;
    std::size_t missing_count = 0;
    for (const auto &c : command_list()) {
        if (bound.count(c.name))
            continue;
        ++missing_count;
        missing[c.area] += std::string(missing[c.area].empty() ? "" : " ") + std::string(c.name);
    }
    std::cout << "commands bound: " << bound.size() << " of " << command_list().size()
              << "; missing " << missing_count << "\n";
    for (const auto &[area, names] : missing)
        std::cout << "  " << area_name(area) << ": " << names << "\n";
}

} // namespace
} // namespace lumora::main
