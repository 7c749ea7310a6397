#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/base64.hpp"
#include "base/logging.hpp"
#include "base/paths.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_support.hpp"

namespace lumora {
namespace {
namespace fs = std::filesystem;

struct Cli {
    test::TempHome home;
    test::ProcessResult run(std::vector<std::string> args,
                            std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), LUMORA_CLI_PATH);
        return test::run_process(args, env);
    }
};

TEST(LumoraCli, ExitCodesAndStreams) {
    Cli cli;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err_contains;
    };
    const Case cases[] = {
        {{"invoke", "log_frontend_error", R"({"message":"from test"})"}, 0, "null\n", ""},
        {{"invoke", "log_frontend_error", "{}"},
         1,
         "",
         "invalid args `message` for command `log_frontend_error`: command log_frontend_error "
         "missing required key message\n"},
        {{"invoke", "logFrontendError"}, 1, "", "Command logFrontendError not found\n"},
        {{"invoke", "log_frontend_error", "{not json"}, 2, "", "not valid JSON"},
        {{"invoke"}, 2, "", "name is required\nRun with --help for more information.\n"},
        {{"frobnicate"},
         2,
         "",
         "A subcommand is required\nRun with --help for more information.\n"},
        {{}, 2, "", "A subcommand is required\nRun with --help for more information.\n"},
    };
    for (const auto &c : cases) {
        auto r = cli.run(c.args);
        std::string joined;
        for (auto &a : c.args)
            joined += a + " ";
        EXPECT_EQ(r.exit_code, c.code) << joined << r.err;
        if (c.code != 2) {
            EXPECT_EQ(r.out, c.out) << joined;
        }
        EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << joined << r.err;
    }
    // The interface's error went to the log file under the target "webview".
    auto log =
        test::read_file(cli.home.path() / ".local/state/com.lumora/logs" / logging::kLogFileName);
    EXPECT_NE(log.find("[webview][ERROR] from test\n"), std::string::npos) << log;
}

// Arguments past the command line's limit for one argument (128 KiB) come through standard input
// or a file; the same text on the command line could not even start the program.
TEST(LumoraCli, ArgumentsFromStandardInputOrAFile) {
    Cli cli;
    const std::string marker = "from stdin " + std::string(200 * 1024, 'x');
    const std::string args = nlohmann::json{{"message", marker}}.dump();
    auto piped =
        test::run_process({LUMORA_CLI_PATH, "invoke", "log_frontend_error", "-"}, {}, 60, args);
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.out, "null\n");

    const fs::path file = cli.home.path() / "args.json";
    test::write_file(file, R"({"message":"from a file"})");
    auto read = cli.run({"invoke", "log_frontend_error", "@" + file.string()});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, "null\n");
    auto log =
        test::read_file(cli.home.path() / ".local/state/com.lumora/logs" / logging::kLogFileName);
    EXPECT_NE(log.find("[webview][ERROR] from stdin xxx"), std::string::npos);
    EXPECT_NE(log.find("[webview][ERROR] from a file\n"), std::string::npos);

    auto missing = cli.run({"invoke", "log_frontend_error", "@" + (file.string() + ".gone")});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("cannot read the arguments from " + file.string() +
                               ".gone: No "
                               "such file or directory"),
              std::string::npos)
        << missing.err;
    auto bad = test::run_process({LUMORA_CLI_PATH, "invoke", "log_frontend_error", "-"}, {}, 60,
                                 "{not json");
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("arguments are not valid JSON: {not json"), std::string::npos);
}

// An argument file that is not a regular file, or a stream without end, is refused at once: no
// wait on a FIFO, no abort on a folder, no growth until killed.
TEST(LumoraCli, ArgumentsFromSpecialFilesAreRefused) {
    Cli cli;
    const fs::path fifo = cli.home.path() / "args.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {"@" + fifo.string(), fifo.string() + ": Not a regular file"},
        {"@/dev/zero", "/dev/zero: Not a regular file"},
        {"@" + cli.home.path().string(), cli.home.path().string() + ": Is a directory"},
    };
    for (const auto &[given, said] : cases) {
        auto r = cli.run({"invoke", "log_frontend_error", given});
        EXPECT_EQ(r.exit_code, 2) << given;
        EXPECT_NE(r.err.find("cannot read the arguments from " + said), std::string::npos) << r.err;
    }
    auto endless = test::run_process(
        {"/bin/sh", "-c",
         std::string("exec ") + LUMORA_CLI_PATH + " invoke log_frontend_error - </dev/zero"});
    EXPECT_EQ(endless.exit_code, 2);
    EXPECT_NE(endless.err.find("cannot read the arguments from standard input: more than 256 MB"),
              std::string::npos)
        << endless.err;
}

TEST(LumoraCli, ListsCommandsWithTheirKind) {
    Cli cli;
    auto r = cli.run({"commands"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("log_frontend_error sync\n"), std::string::npos);
    EXPECT_NE(r.out.find("reveal_logs_dir sync\n"), std::string::npos);
    for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string line = r.out.substr(start, end - start);
        auto sp = line.find(' ');
        ASSERT_NE(sp, std::string::npos) << line;
        std::string kind = line.substr(sp + 1);
        EXPECT_TRUE(kind == "sync" || kind == "async") << line;
    }
}

TEST(LumoraCli, RevealLogsDirCreatesAndOpensTheFolder) {
    Cli cli;
    auto bin = cli.home.path() / "bin";
    auto marker = cli.home.path() / "opened";
    test::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" > \"" + marker.string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    auto logs = cli.home.path() / ".local/state/com.lumora/logs";
    auto r = cli.run({"invoke", "reveal_logs_dir"},
                     {{"PATH", bin.string() + ":" + std::getenv("PATH")}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    // The opener runs detached: wait for its whole line, not just the file.
    std::string opened;
    for (int i = 0; i < 500 && (opened.empty() || opened.back() != '\n'); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        opened = fs::exists(marker) ? test::read_file(marker) : "";
    }
    EXPECT_EQ(opened, logs.string() + "\n");

    // Without an opener the command answers the failure as text.
    auto empty = cli.home.path() / "empty-bin";
    fs::create_directories(empty);
    auto failed = cli.run({"invoke", "reveal_logs_dir"}, {{"PATH", empty.string()}});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_FALSE(failed.err.empty());
}

// A realistic recording is a JSON argument far longer than 32 KB. Starting ONNX Runtime with such a
// command line used to overflow the stack; the command now answers, here with the clear error of
// a model file that is not one, and leaves no private folder behind.
TEST(LumoraCli, LongArgumentToACommandThatStartsOnnxRuntimeAnswers) {
    Cli cli;
    const test::TempDir tmp{"lumora-cli-tmp"};
    const fs::path models = cli.home.path() / ".cache/lumora/models";
    fs::create_directories(models);
    test::write_file(models / "silero_vad.onnx", "not a model");
    test::write_file(models / "ecapa_tdnn.onnx", "not a model");
    const fs::path take = tmp.path() / "take.webm";
    test::run_ffmpeg_fixture({"-f", "lavfi", "-i", "anoisesrc=duration=4:amplitude=0.3", "-c:a",
                              "libopus", "-b:a", "160k", take.string()});
    const std::string args = nlohmann::json{
        {"dataBase64", base64::encode(test::read_file(take))},
        {"ext", "webm"}}.dump();
    ASSERT_GE(args.size(), 64u * 1024u);
    auto r =
        cli.run({"invoke", "enroll_voice_from_recording", args}, {{"TMPDIR", tmp.path().string()}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Failed to load Silero VAD model"), std::string::npos) << r.err;
    for (const auto &e : fs::directory_iterator(tmp.path()))
        EXPECT_NE(e.path().filename().string().rfind("lumora-", 0), 0u) << e.path();
}

// No secret service on the session bus: the providers are answered all the same, with the reason.
TEST(LumoraCli, ProviderStatusWithoutAKeyringAnswersTheProviders) {
    Cli cli;
    auto r = cli.run(
        {"invoke", "provider_status"},
        {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (cli.home.path() / "no-bus").string()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto status = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(status["active_provider"], "local");
    EXPECT_EQ(status["key_status"].size(), 5u);
    EXPECT_EQ(status["key_status"]["openai"], false);
    EXPECT_TRUE(status["keyring_error"].get<std::string>().starts_with(
        "The keyring is unavailable, so stored API keys cannot be read (keyring"))
        << status.dump();
}

// The voice-activity model ships beside the executables: enrollment finds it there with nothing
// in the learner's models folder, and stops only at the speaker-embedding model.
TEST(LumoraCli, EnrollmentFindsTheVoiceActivityModelBesideTheExecutable) {
    Cli cli;
    ASSERT_TRUE(fs::exists(fs::path(LUMORA_CLI_PATH).parent_path() / "resources/vad"));
    const test::TempDir tmp{"lumora-cli-tmp"};
    const fs::path take = tmp.path() / "take.wav";
    test::run_ffmpeg_fixture(
        {"-f", "lavfi", "-i", "anoisesrc=duration=1:amplitude=0.3", "-ar", "16000", take.string()});
    const std::string args = nlohmann::json{
        {"dataBase64", base64::encode(test::read_file(take))},
        {"ext", "wav"}}.dump();
    auto r = cli.run({"invoke", "enroll_voice_from_recording", args});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("ECAPA-TDNN model not found"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Silero"), std::string::npos) << r.err;
}

} // namespace
} // namespace lumora
