#pragma once
// The part of a test that must run in a process of its own (one that is killed in the middle of a
// write, crashes, or holds a store as another program would). The test process runs threads by
// then (the pools, a store's refresher), so a fork of it may only exec: a child that went on
// running ordinary code could wait for ever on a lock another thread held at the fork (the
// allocator's, under the sanitizers). The test program is started again instead, runs only the
// part registered under a name, and exits with its answer:
//
//   LUMORA_TEST_CHILD(append_rows) { // args: what the test passed
//       write_rows(args.at(0));
//       return 0;
//   }
//   ...
//   auto child = test::spawn_child("append_rows", {folder.string()});
//   EXPECT_TRUE(child->wait().success());
//
// An exception the part lets out is printed on standard error and exits 1.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace lumora::test {

using ChildMain = int (*)(const std::vector<std::string> &args);

// Registers `main` under `name`, which no other part may take. Answers true (for a static).
bool register_child(const char *name, ChildMain main);

// Starts the test program as the part registered under `name`, with `args`; its standard streams
// as `options` says. Throws std::system_error when it cannot be started.
std::unique_ptr<process::Child> spawn_child(const std::string &name,
                                            const std::vector<std::string> &args,
                                            const process::Options &options = {});

// Runs the part named by the command line when the program was started by spawn_child; answers
// its exit code, or nothing for an ordinary start of the test program.
std::optional<int> run_child_if_asked(int argc, char **argv);

// For a test whose work leaves settings of the process that nothing can take back (the setup
// step's folders, each set once for the life of a process, its hooks and sweeps): where the test
// program runs other tests too, the running test is run again in a test program of its own, whose
// outcome becomes this one's, and the answer is true (the caller returns). Alone, false: the test
// goes on here.
bool ran_in_a_process_of_its_own();

} // namespace lumora::test

// At the start of such a test's body (or of its fixture's SetUp, with a flag the body reads).
#define RUN_IN_A_PROCESS_OF_ITS_OWN()                                                              \
    do {                                                                                           \
        if (::lumora::test::ran_in_a_process_of_its_own())                                         \
            return;                                                                                \
    } while (false)

#define LUMORA_TEST_CHILD(name)                                                                    \
    int lumora_test_child_##name(const std::vector<std::string> &args);                            \
    [[maybe_unused]] const bool lumora_test_child_registered_##name =                              \
        ::lumora::test::register_child(#name, &lumora_test_child_##name);                          \
    int lumora_test_child_##name(const std::vector<std::string> &args)
