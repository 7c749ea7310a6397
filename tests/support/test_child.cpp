/*
 * Keeps a table from names to functions and, when the program is started again with the flag and a
 * name, calls that function in place of the tests. Static initializers fill the table before main
 * looks a name up. Parent and child run the same executable, so both build the same table.
 */
#include "support/test_child.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace lumora::test {
namespace {

// The flag spawn_child puts first; no test program option starts so.
constexpr std::string_view kChildFlag = "--lumora-test-child";

std::map<std::string, ChildMain> &registry() {
    // Built on first use, so registrations from other files' static initializers find it ready in
    // whatever order they run.
    static std::map<std::string, ChildMain> parts;
    return parts;
}

} // namespace

bool register_child(const char *name, ChildMain main) {
    if (!registry().emplace(name, main).second) {
        std::fprintf(stderr, "two test children are named %s\n", name);
        std::abort();
    }
    return true;
}

std::unique_ptr<process::Child> spawn_child(const std::string &name,
                                            const std::vector<std::string> &args,
                                            const process::Options &options) {
    std::vector<std::string> argv = {std::string(kChildFlag), name};
    argv.insert(argv.end(), args.begin(), args.end());
    return process::Child::spawn("/proc/self/exe", argv, options);
}

std::optional<int> run_child_if_asked(int argc, char **argv) {
    // Program, flag and name make three; with one argument more argc is 4 and the part gets just
    // argv[3].
    if (argc < 3 || argv[1] != kChildFlag)
        return std::nullopt;
    const auto it = registry().find(argv[2]);
    if (it == registry().end()) {
        std::fprintf(stderr, "no test child is named %s\n", argv[2]);
        return 2;
    }
    try {
        return it->second(std::vector<std::string>(argv + 3, argv + argc));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "test child %s: %s\n", argv[2], e.what());
    } catch (...) {
        std::fprintf(stderr, "test child %s: an unknown exception\n", argv[2]);
    }
    return 1;
}

bool ran_in_a_process_of_its_own() {
    const auto *unit = ::testing::UnitTest::GetInstance();
    const auto *info = unit->current_test_info();
    // The inner run's filter leaves one test to run, so it answers false there and the recursion
    // ends.
    if (!info || unit->test_to_run_count() <= 1)
        return false;
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const auto r =
        run_process({"/proc/self/exe", "--gtest_filter=" + name}, {}, 600 * time_factor());
    // Death by a signal comes back negative (-11 for signal 11), so it fails here too.
    EXPECT_EQ(r.exit_code, 0) << name << " in a process of its own:\n" << r.out << r.err;
    return true;
}

} // namespace lumora::test
