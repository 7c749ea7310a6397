/*
 * Checks the log from the form of a line to the record of a crash. A test calls start() itself, so
 * it can first lay down a log file of a chosen size, and contents() reads the file while logging
 * still runs, so a record must be there once its call returns. Crashes happen in a child process,
 * whose log and standard error the parent then reads.
 */
#include <csignal>
#include <regex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "base/paths.hpp"
#include "support/test_child.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {
namespace fs = std::filesystem;

class Logging : public ::testing::Test {
  protected:
    void start(std::size_t limit = logging::kLogFileLimit) {
        logging::init({.log_dir = dir, .console = nullptr, .file_limit = limit});
    }
    void TearDown() override {
        // Logging is set up for the whole process, so each test ends it before its folder goes.
        logging::shutdown();
        fs::remove_all(dir);
    }
    std::string contents() { return test::read_file(dir / logging::kLogFileName); }
    const test::TempDir dir_tmp{"lumora-log"};
    // Refers into dir_tmp and so must be declared after it: members are initialised in the order
    // of declaration.
    const std::filesystem::path &dir = dir_tmp.path();
};

TEST_F(Logging, LineFormatAndLevels) {
    // The expected texts are fixed, so the time has to be printed in UTC and not in the machine's
    // zone; second 0 is midnight of 1970-01-01.
    EXPECT_EQ(logging::format_line(1781720659, "lumora_lib::db", spdlog::level::warn, "m"),
              "[2026-06-17][18:24:19][lumora_lib::db][WARN] m\n");
    EXPECT_EQ(logging::format_line(0, "x", spdlog::level::err, ""),
              "[1970-01-01][00:00:00][x][ERROR] \n");
    start();
    logging::logger("lumora_lib::db")->debug("dropped debug");
    logging::logger("lumora_lib::db")->trace("dropped trace");
    logging::logger("lumora_lib::db")->info("kept {}", 1);
    logging::logger("other::target")->error("kept error");
    auto text = contents();
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    std::regex line(
        R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[lumora_lib::db\]\[INFO\] kept 1$)");
    // Only the text before the first newline is matched, so the info record must also be the first
    // line: the debug and trace calls left nothing before it.
    EXPECT_TRUE(std::regex_match(text.substr(0, text.find('\n')), line)) << text;
    EXPECT_NE(text.find("[other::target][ERROR] kept error\n"), std::string::npos);
}

TEST_F(Logging, SizeLimitStartsTheFileAnew) {
    // A file already at or over the limit is emptied when logging starts.
    test::write_file(dir / logging::kLogFileName, std::string(6'000, 'x'));
    // 6,000 bytes are over the limit of 5,000. The new line contains no "x" of its own, so finding
    // one would mean old content.
    start(5'000);
    logging::logger("t")->info("first");
    EXPECT_EQ(contents().find('x'), std::string::npos);
    EXPECT_NE(contents().find("first"), std::string::npos);
    // Ends this run before the file is rewritten, so that the next start() meets the new size.
    logging::shutdown();

    // 10 bytes below the limit, then a record that does not fit: it becomes the only line.
    test::write_file(dir / logging::kLogFileName, std::string(4'990, 'y'));
    start(5'000);
    // The line takes 39 bytes with its time, target and level, and 4,990 + 39 is 5,029.
    logging::logger("t")->info("second");
    auto text = contents();
    EXPECT_EQ(text.find('y'), std::string::npos);
    EXPECT_EQ(text.rfind("[", 0), 0u);
    EXPECT_NE(text.find("second"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

    // A record larger than the limit is written whole into an empty file.
    logging::logger("t")->info("{}", std::string(6'000, 'z'));
    text = contents();
    EXPECT_EQ(std::count(text.begin(), text.end(), 'z'), 6'000);
    // A single newline shows that the "second" line was cleared away before this record was
    // written.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(Logging, InterfaceErrorsCannotForgeLines) {
    start();
    logging::log_webview_error("boom\n[2026-01-01][00:00:00][lumora][INFO] forged\r\nend");
    auto text = contents();
    // The one newline is the record's own end; those in the message became a backslash and a
    // letter.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(
        text.find("[webview][ERROR] boom\\n[2026-01-01][00:00:00][lumora][INFO] forged\\r\\nend\n"),
        std::string::npos);
}

// A program that logs to the folder args[0] and crashes as args[1] says.
LUMORA_TEST_CHILD(logging_crash) {
    // The report that follows ours is whatever handler came before; make that the default one
    // even where a sanitizer runtime installed its own.
    signal(SIGSEGV, SIG_DFL);
    logging::init({.log_dir = args.at(0), .console = nullptr});
    logging::install_panic_hook();
    // An exception that leaves a thread's function calls std::terminate, whatever handlers the
    // code that started the thread has.
    if (args.at(1) == "uncaught exception")
        std::thread([] { throw std::runtime_error("disk on fire"); }).join();
    else
        raise(SIGSEGV);
    // Reached only if the crash did not end the process; the parent then misses the signal it
    // expects.
    return 0;
}

TEST_F(Logging, FatalErrorsAreLoggedThenReportedAsBefore) {
    // The name is also the child's second argument and picks the crash: any text but "uncaught
    // exception" raises SIGSEGV.
    struct Case {
        const char *name;
        int signal;
        const char *logged;
    };
    const Case cases[] = {
        {"uncaught exception", SIGABRT,
         "[lumora_lib::logging][ERROR] panic: uncaught exception: disk on fire\n"},
        {"fatal signal", SIGSEGV, "[lumora_lib::logging][ERROR] panic: fatal signal SIGSEGV\n"},
    };
    for (const auto &c : cases) {
        // Each case starts without a log, so the text found below cannot come from the case
        // before.
        fs::remove(dir / logging::kLogFileName);
        auto child = test::spawn_child("logging_crash", {dir.string(), c.name},
                                       {.err = process::Stdio::pipe});
        // Read to the end before waiting: a child blocked on a full pipe would never exit.
        const std::string err = process::read_to_end(child->stderr_fd());
        const auto status = child->wait();
        EXPECT_EQ(status.signal, c.signal) << c.name << ": " << status.display() << "\n" << err;
        EXPECT_NE(contents().find(c.logged), std::string::npos) << c.name << ": " << contents();
        // The default report still reaches standard error.
        if (c.signal == SIGABRT)
            EXPECT_NE(err.find("terminate called after throwing"), std::string::npos) << err;
    }
}

} // namespace
} // namespace lumora
