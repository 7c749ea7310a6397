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

TEST(CommandList, CountsBySubsystem) {
    struct Counts {
        int all = 0, sync = 0, async = 0, command_error = 0;
        bool operator==(const Counts &) const = default;
    };
    const std::map<int, Counts> expected = {
        {1, {18, 11, 7, 4}}, {2, {2, 0, 2, 0}},    {3, {43, 0, 43, 42}}, {4, {48, 0, 48, 48}},
        {5, {15, 8, 7, 6}},  {6, {23, 3, 20, 16}}, {7, {52, 0, 52, 2}},  {8, {37, 2, 35, 17}},
        {9, {14, 5, 9, 0}},  {10, {33, 3, 30, 4}}, {11, {6, 4, 2, 0}},   {12, {17, 9, 8, 0}},
        {13, {14, 7, 7, 0}}, {14, {21, 13, 8, 0}}, {15, {9, 1, 8, 0}},
    };
    std::map<int, Counts> got;
    std::set<std::string_view> names;
    for (const auto &c : command_list()) {
        EXPECT_TRUE(names.insert(c.name).second) << "listed twice: " << c.name;
        auto &n = got[c.subsystem];
        ++n.all;
        ++(c.kind == CommandKind::Sync ? n.sync : n.async);
        if (c.failure == ListedFailure::CommandError)
            ++n.command_error;
    }
    EXPECT_EQ(names.size(), 352u);
    for (const auto &[subsystem, want] : expected) {
        const auto &have = got[subsystem];
        EXPECT_EQ(have.all, want.all) << "subsystem " << subsystem;
        EXPECT_EQ(have.sync, want.sync) << "subsystem " << subsystem;
        EXPECT_EQ(have.async, want.async) << "subsystem " << subsystem;
        EXPECT_EQ(have.command_error, want.command_error) << "subsystem " << subsystem;
    }
    // The one asynchronous command bound through a synchronous adapter stays asynchronous.
    ASSERT_NE(find_listed("content_langs"), nullptr);
    EXPECT_EQ(find_listed("content_langs")->kind, CommandKind::Async);
    EXPECT_EQ(find_listed("contentLangs"), nullptr);
}

// Every bound name is a listed one, with its listed kind and failure type; the names still to be
// bound are printed, by subsystem, so each area can see what it owes.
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

    std::map<int, std::string> missing;
    std::size_t missing_count = 0;
    for (const auto &c : command_list()) {
        if (bound.count(c.name))
            continue;
        ++missing_count;
        missing[c.subsystem] +=
            std::string(missing[c.subsystem].empty() ? "" : " ") + std::string(c.name);
    }
    std::cout << "commands bound: " << bound.size() << " of " << command_list().size()
              << "; missing " << missing_count << "\n";
    for (const auto &[subsystem, names] : missing)
        std::cout << "  subsystem " << subsystem << ": " << names << "\n";
}

} // namespace
} // namespace lumora::main
