/*
 * Checks that an entry name may contain .. as long as it never climbs above its start: a/../b
 * passes, a/../../b fails.
 */
#include <gtest/gtest.h>

#include "backup/archive_reader.hpp"

namespace lumora::backup {
namespace {

TEST(Backup, EntryNameSafety) {
    const std::pair<const char *, bool> cases[] = {
        {"a/../b", true},     {"recordings/x.wav", true},
        {"./a", true},        {"a//b", true},
        {"../evil", false},   {"/abs", false},
        {"a/../../b", false}, {"..", false},
        {"a/./../..", false}, {"dir/", true},
    };
    for (auto [name, safe] : cases)
        EXPECT_EQ(is_safe_entry_name(name), safe) << name;
    // The explicit length keeps the NUL inside the name.
    EXPECT_FALSE(is_safe_entry_name(std::string_view("a\0b", 3)));
}

} // namespace
} // namespace lumora::backup
