// The core test program's entry: the tests, or, when spawn_child started it, one test's child
// part alone (no test runs, no test environment is set up).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "base/app_lifecycle.hpp"
#include "support/test_child.hpp"

extern char **environ;

namespace lumora::test {
bool process_bus_lost(); // private_bus_environment.cpp
} // namespace lumora::test

namespace {

std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> vars;
    for (char **e = environ; e && *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq)
            vars.emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
    }
    return vars;
}

// Every test of the program shares one process, so what a test leaves behind is the next one's
// starting point (an environment variable pointing at a bus it stopped, a working folder it
// removed, the process's session bus gone). A test that does so fails, named, and what can be put
// back is, for the tests after it.
// Quitting is the one exception: it is set once for the life of a process, and a test of the
// exit ends that life, so it is put back without a word.
class ProcessStateGuard : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo &) override {
        env_ = environment();
        std::error_code ec;
        cwd_ = std::filesystem::current_path(ec);
    }

    void OnTestEnd(const ::testing::TestInfo &) override {
        lumora::quitting().store(false);
        if (!bus_lost_ && lumora::test::process_bus_lost()) {
            bus_lost_ = true; // named once: every later test sees it closed too
            ADD_FAILURE() << "the process's session bus is gone after this test";
        }
        const auto now = environment();
        for (const auto &[name, value] : env_) {
            const auto it = now.find(name);
            if (it == now.end()) {
                ADD_FAILURE() << "the test left " << name << " unset (it was \"" << value << "\")";
                ::setenv(name.c_str(), value.c_str(), 1);
            } else if (it->second != value) {
                ADD_FAILURE() << "the test left " << name << " set to \"" << it->second
                              << "\" (it was \"" << value << "\")";
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
        for (const auto &[name, value] : now)
            if (!env_.count(name)) {
                ADD_FAILURE() << "the test left " << name << " set to \"" << value << "\"";
                ::unsetenv(name.c_str());
            }
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        if (cwd != cwd_) {
            ADD_FAILURE() << "the test left the working folder at " << cwd << " (it was " << cwd_
                          << ")";
            std::filesystem::current_path(cwd_, ec);
        }
    }

  private:
    std::map<std::string, std::string> env_;
    std::filesystem::path cwd_;
    bool bus_lost_ = false;
};

} // namespace

int main(int argc, char **argv) {
    if (const auto code = lumora::test::run_child_if_asked(argc, argv))
        return *code;
    ::testing::InitGoogleTest(&argc, argv);
    // Appended after the printer: listeners hear a test's end in reverse order, so a failure
    // added here is in the printed verdict.
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateGuard);
    return RUN_ALL_TESTS();
}
