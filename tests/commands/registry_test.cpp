/*
 * Checks how a table of named commands is dispatched: name matching, strict decoding of JSON
 * arguments into C++ parameters, and the shape of answers and failures. Most tests build a
 * Fixture, then a Registry over table(), and send calls through call(), which blocks until the
 * answer arrives. Global run counters show whether a refused call got as far as its body, and a
 * global gate holds one command back so that completion order can be observed. The remaining tests
 * cover the printed event lines and the text that errors turn into.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "commands/error.hpp"
#include "commands/registry.hpp"
#include "host/headless.hpp"
#include "library/records.hpp"
#include "support/test_support.hpp"

namespace lumora::commands {
namespace {

using json = nlohmann::json;

// App is constructed from the other three members, so it must stay last: members are initialised
// in the order of declaration and destroyed in reverse. Tests declare the Registry after the
// Fixture for the same reason.
struct Fixture {
    host::PrintingEventSink events{stderr};
    host::QueuedDialogs dialogs{stderr, {}};
    host::HeadlessWindow window;
    App app{events, dialogs, window};
};

// State that a command asks for by reference. The Fixture does not register it, so counting_cmd
// can be tried both without and with it.
struct Counter {
    std::atomic<int> calls{0};
};

// Bodies used by the table below.
std::atomic<int> g_body_runs{0};
// Returns each decoded argument so that the conversion can be seen. An absent secs becomes null,
// and samples is reduced to its length.
json typed_body(std::int64_t video_id, bool active, std::uint32_t rate, std::optional<double> secs,
                const std::string &title, std::vector<float> samples) {
    // Counted on entry, so a test can tell a call refused during decoding from one that ran.
    ++g_body_runs;
    return {{"videoId", video_id}, {"active", active},
            {"rate", rate},        {"secs", secs ? json(*secs) : json()},
            {"title", title},      {"n", samples.size()}};
}
int no_args() { return 7; }
// Returns nothing, which the registry answers as null.
void counting(Counter &c) { ++c.calls; }

std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
// Guarded by g_gate_mu and shared by the whole process, so a test that needs the gate closed has
// to close it first.
bool g_gate_open = false;
std::string slow() {
    std::unique_lock lock(g_gate_mu);
    // The predicate covers both a spurious wakeup and a gate that was opened before this wait
    // began.
    g_gate_cv.wait(lock, [] { return g_gate_open; });
    return "slow";
}
std::string fast() { return "fast"; }
std::string sync_echo(const std::string &s) { return s; }
// The marker makes an absent text distinguishable from an empty one.
std::string optional_echo(const std::optional<std::string> &s) { return s.value_or("<none>"); }
std::size_t echo_tags(const std::string &name, const std::vector<std::string> &tags,
                      const std::string &body) {
    return name.size() + tags.size() + body.size();
}
// Quotes its input twice in its failure, once as is and once as JSON, as parse errors do.
std::string quote_body(const std::string &body) {
    throw Error("cannot read " + body + " (" + json(body).dump() + ")");
}
std::atomic<int> g_json_runs{0};
// Takes the argument as raw JSON, so no typed decoding limits its shape and only the registry's
// own nesting cap applies.
std::size_t json_size(const json &value) {
    ++g_json_runs;
    return value.size();
}

// Keys are paired with parameters by position, not by name: the third parameter of typed_body is
// called rate but is read from sampleRate. sync_echo is registered under both text and destPath,
// so those two commands differ only in the key, which is what the path checks depend on.
std::vector<CommandSpec> table() {
    return {
        {"get_all_videos", CommandKind::Async, FailureType::None, handler(&no_args)},
        {"typed_command", CommandKind::Async, FailureType::None,
         handler(&typed_body,
                 {"videoId", "active", "sampleRate", "durationSecs", "title", "samples"})},
        {"counting_cmd", CommandKind::Sync, FailureType::None, handler(&counting, {"state"})},
        {"slow_command", CommandKind::Async, FailureType::None, handler(&slow)},
        {"fast_command", CommandKind::Async, FailureType::None, handler(&fast)},
        {"sync_echo_cmd", CommandKind::Sync, FailureType::None, handler(&sync_echo, {"text"})},
        {"path_echo_cmd", CommandKind::Sync, FailureType::None, handler(&sync_echo, {"destPath"})},
        {"optional_path_cmd", CommandKind::Sync, FailureType::None,
         handler(&optional_echo, {"srtPath"})},
        {"json_cmd", CommandKind::Async, FailureType::None, handler(&json_size, {"value"})},
        {"ordered_cmd", CommandKind::Sync, FailureType::None,
         [](const Invocation &) -> Value {
             // Deliberately not alphabetical, since a JSON type that sorts its keys would swap the
             // two.
             return Value{{"zeta", 1}, {"alpha", nullptr}};
         }},
        {"tag_echo_cmd", CommandKind::Sync, FailureType::None,
         handler(&echo_tags, {"deckName", "tags", "body"})},
        {"quoting_cmd", CommandKind::Sync, FailureType::Text, handler(&quote_body, {"body"})},
        {"failing_cmd", CommandKind::Async, FailureType::CommandError,
         [](const Invocation &) -> json { throw CommandError::message("say \"hi\"\\\n"); }},
    };
}

// Turns the callback into a blocking call, for both command kinds. The promise lives on this stack
// frame, and get() keeps the frame alive until the answer comes. A command that never answers
// blocks for ever, so slow_command must not go through here while the gate is closed.
Outcome call(Registry &r, const std::string &name, Payload args = json::object()) {
    std::promise<Outcome> p;
    auto f = p.get_future();
    r.dispatch_or_reject(
        Call{name, std::move(args), [&p](Outcome o) { p.set_value(std::move(o)); }});
    return f.get();
}

TEST(Registry, MatchesWholeNamesOnly) {
    Fixture fx;
    Registry r(fx.app, table());
    EXPECT_TRUE(call(r, "get_all_videos").ok);
    // Near misses: camel case, a capital, a trailing space, one letter short, one letter too many,
    // and the empty name.
    for (std::string name : {"getAllVideos", "Get_all_videos", "get_all_videos ", "get_all_video",
                             "get_all_videoss", ""}) {
        auto o = call(r, name);
        EXPECT_FALSE(o.ok) << name;
        EXPECT_EQ(o.value, json("Command " + name + " not found"));
    }
    // An unknown name is left unanswered by dispatch() itself.
    bool answered = false;
    // False with the callback untouched means the caller still owes an answer; dispatch_or_reject,
    // used by call(), is the variant that gives one.
    EXPECT_FALSE(r.dispatch(Call{"nope_nope", json::object(), [&](Outcome) { answered = true; }}));
    EXPECT_FALSE(answered);
}

TEST(Registry, StrictArgumentDecoding) {
    Fixture fx;
    Registry r(fx.app, table());
    // Every row below starts from this accepted set. durationSecs is left out because it is
    // optional, and samples mixes a fraction with an integer to show that both decode as numbers.
    const json good = {{"videoId", 12},
                       {"active", true},
                       {"sampleRate", 16000},
                       {"title", "t"},
                       {"samples", {0.5, 1}}};
    // One change to a single member of the accepted arguments, with the outcome it must have.
    struct Case {
        const char *key;
        json value; // null with `remove` means the member is absent
        bool remove;
        const char *detail_starts; // nullptr: accepted
    };
    // Integers are strict: 12.0 and 5e0 are refused although their values are whole, while the
    // integer 2 is accepted where a double is wanted. The limits are tried from both sides, with
    // 4294967295 as the largest unsigned 32-bit value and 4294967296 one too many. Null suits only
    // the optional durationSecs. The smallest 64-bit integer is written as a subtraction because
    // its magnitude does not fit a signed literal.
    const Case cases[] = {
        {"videoId", 12, false, nullptr},
        {"videoId", -9223372036854775807LL - 1, false, nullptr},
        {"videoId", json::parse("12.0"), false, "invalid type: floating point `12.0`"},
        {"videoId", json::parse("5e0"), false, "invalid type: floating point"},
        {"videoId", "12", false, "invalid type: string \"12\", expected an integer"},
        {"videoId", json::parse("9223372036854775808"), false, "invalid value: integer"},
        {"videoId", nullptr, false, "invalid type: null"},
        {"videoId", nullptr, true, "command typed_command missing required key videoId"},
        {"active", 1, false, "invalid type: integer `1`, expected a boolean"},
        {"sampleRate", -1, false, "invalid value: integer `-1`"},
        {"sampleRate", json::parse("4294967296"), false, "invalid value: integer `4294967296`"},
        {"sampleRate", json::parse("4294967295"), false, nullptr},
        {"durationSecs", nullptr, false, nullptr},
        {"durationSecs", 2, false, nullptr},
        {"durationSecs", "2", false, "invalid type: string"},
        {"title", 5, false, "invalid type: integer `5`, expected a string"},
        {"samples", {1, "x"}, false, "invalid type: string \"x\", expected a number"},
        {"samples", 1, false, "invalid type: integer `1`, expected a sequence"},
    };
    for (const auto &c : cases) {
        json args = good;
        if (c.remove)
            args.erase(c.key);
        else
            args[c.key] = c.value;
        // Read afresh for each row, because accepted rows raise the counter.
        auto before = g_body_runs.load();
        auto o = call(r, "typed_command", args);
        if (!c.detail_starts) {
            EXPECT_TRUE(o.ok) << c.key << " " << o.value;
            continue;
        }
        // Has to stop the test here, since the check below reads the value as text.
        ASSERT_FALSE(o.ok) << c.key << " " << c.value;
        std::string prefix = std::string("invalid args `") + c.key +
                             "` for command `typed_command`: " + c.detail_starts;
        // rfind from position 0 is a starts-with test, so a row may give just the beginning of the
        // detail. For active the text starts "invalid args `active` for command `typed_command`:
        // invalid type: integer `1`".
        EXPECT_EQ(o.value.get<std::string>().rfind(prefix, 0), 0u) << o.value;
        EXPECT_EQ(g_body_runs.load(), before) << "the body ran for " << c.key;
    }
    // Members that no parameter names are ignored; the snake_case key is not the camelCase one.
    json extra = good;
    extra["unrelated"] = "x";
    EXPECT_TRUE(call(r, "typed_command", extra).ok);
    json snake = good;
    snake.erase("videoId");
    snake["video_id"] = 12;
    EXPECT_EQ(call(r, "typed_command", snake).value,
              json("invalid args `videoId` for command `typed_command`: command typed_command "
                   "missing required key videoId"));
    // The first failing parameter in order decides.
    EXPECT_EQ(call(r, "typed_command", json::object())
                  .value.get<std::string>()
                  .rfind("invalid args `videoId`", 0),
              0u);
}

TEST(Registry, DeeplyNestedArgumentsAreRefusedBeforeAnyBodyRuns) {
    Fixture fx;
    Registry r(fx.app, table());
    // nested(2) gives [[]]. The library's parser keeps its own stack and does not recurse, so even
    // 70,000 levels can be built.
    auto nested = [](std::size_t levels) {
        return json::parse(std::string(levels, '[') + std::string(levels, ']'));
    };
    auto args = [](json value) {
        json a = json::object();
        a["value"] = std::move(value); // moved, never copied: a copy of a deep value recurses
        return a;
    };
    // Exactly at the cap. The depth is that of the argument itself: the object around it would
    // make 129.
    EXPECT_TRUE(call(r, "json_cmd", args(nested(128))).ok);
    // Taken after the accepted call, so the final comparison shows that no refused call reached
    // the body.
    const int runs = g_json_runs.load();
    // 129 is the first depth over the cap; 70,000 is deep enough that a step recursing once per
    // level could exhaust the stack.
    for (std::size_t levels : {129, 70'000}) {
        auto o = call(r, "json_cmd", args(nested(levels)));
        EXPECT_FALSE(o.ok) << levels;
        EXPECT_EQ(o.value, json("invalid args `value` for command `json_cmd`: JSON nested deeper "
                                "than 128 levels"))
            << levels;
    }
    // Arguments that are not an object are held to the same cap.
    auto bare = call(r, "json_cmd", nested(70'000));
    // No argument is named here, because the payload as a whole is refused.
    EXPECT_EQ(bare.value, json("JSON nested deeper than 128 levels"));
    EXPECT_EQ(g_json_runs.load(), runs);
}

// A NUL inside a text that names a path ends the path the system opens while every check reads
// on past it ("<data>/evil.zip\0/../../x.zip"): refused before the body runs. Other texts keep it.
TEST(Registry, PathArgumentsHoldingANulAreRefused) {
    Fixture fx;
    Registry r(fx.app, table());
    // The length is passed because a plain C string would stop at the NUL: 14 characters before
    // it, the NUL, and 12 after it make 27.
    const std::string nul_path("/data/evil.zip\0/../../x.zip", 27);
    // A required path key and an optional one ("srtPath", "mediaFile" ...).
    for (const auto &[command, key] :
         {std::pair{"path_echo_cmd", "destPath"}, std::pair{"optional_path_cmd", "srtPath"}}) {
        const auto refused = call(r, command, json{{key, nul_path}});
        EXPECT_FALSE(refused.ok) << command;
        EXPECT_NE(refused.value.get<std::string>().find("NUL"), std::string::npos)
            << refused.value.dump();
        // The same commands take an ordinary path, so the refusal above is due to the NUL alone.
        EXPECT_EQ(call(r, command, json{{key, "/data/ok.zip"}}).value, json("/data/ok.zip"))
            << command;
    }
    // Null means no path was given, so there is nothing to check and the body sees an empty
    // optional.
    EXPECT_EQ(call(r, "optional_path_cmd", json{{"srtPath", nullptr}}).value, json("<none>"));
    // This is the same body as path_echo_cmd, yet the NUL survives: the key's name decides whether
    // a text is treated as a path.
    EXPECT_EQ(call(r, "sync_echo_cmd", json{{"text", std::string("a\0b", 3)}}).value,
              json(std::string("a\0b", 3)));
    // In the accepted samples the path word is the whole key or its last part. Having it at the
    // front is not enough, as folderId and pathology show.
    for (const char *key : {"path", "dir", "videoPath", "destDir", "mediaFile", "outFolder"})
        EXPECT_TRUE(names_path(key)) << key;
    for (const char *key : {"folderId", "title", "pathology", "text"})
        EXPECT_FALSE(names_path(key)) << key;
}

// Names, titles, ids, tags and paths have a bound, checked before the text is copied; bodies keep
// theirs. Whatever a failure quotes of the input is cut to 200 characters, as is or as JSON.
TEST(Registry, ShortTextsAreBoundedAndErrorsQuoteTheInputCut) {
    Fixture fx;
    Registry r(fx.app, table());
    // One byte over the bound and, on the next line, exactly at it.
    const std::string big(kMaxShortTextBytes + 1, 'n');
    const std::string fits(kMaxShortTextBytes, 'n');
    const std::string body(1 << 20, 'b');
    // The name and the tag are both at the bound, and the body of 1,048,576 bytes passes because
    // its key is not held to it.
    EXPECT_TRUE(
        call(r, "tag_echo_cmd", json{{"deckName", fits}, {"tags", {fits}}, {"body", body}}).ok);
    // Once the name is too long, once only the second tag, so each element of a list has to be
    // checked.
    for (const json &args : {json{{"deckName", big}, {"tags", json::array()}, {"body", ""}},
                             json{{"deckName", "d"}, {"tags", {"a", big}}, {"body", ""}}}) {
        const auto o = call(r, "tag_echo_cmd", args);
        ASSERT_FALSE(o.ok);
        // The message is shortened for the test log, in case the long input ends up in it.
        EXPECT_NE(o.value.get<std::string>().find("expected at most 4096 bytes"), std::string::npos)
            << o.value.get<std::string>().substr(0, 300);
    }
    // A path key is held to the same bound: 5000 bytes against 4096.
    EXPECT_FALSE(call(r, "path_echo_cmd", json{{"destPath", std::string(5000, 'p')}}).ok);

    std::string quoted = "é\"" + std::string(100'000, 'q');
    const auto o = call(r, "quoting_cmd", json{{"body", quoted}});
    ASSERT_FALSE(o.ok);
    const auto text = o.value.get<std::string>();
    // The body quotes its input twice, so the uncut text would be over 200,000 bytes.
    EXPECT_LT(text.size(), 1000u) << text.substr(0, 300);
    // Characters are counted, not bytes: é takes two bytes but counts once, so é, the quote and
    // 198 q make 200. In the JSON form é, the backslash, the quote and 197 q make 200, with the
    // opening quote not counted.
    const std::string head = "é\"" + std::string(198, 'q') + "…";
    EXPECT_NE(text.find("cannot read " + head + " ("), std::string::npos) << text;
    // As JSON the escape counts as a character of the 200.
    EXPECT_NE(text.find("\"é\\\"" + std::string(197, 'q') + "…"), std::string::npos) << text;
    // A short input is quoted whole.
    EXPECT_EQ(call(r, "quoting_cmd", json{{"body", "x"}}).value, json("cannot read x (\"x\")"));
}

TEST(Registry, BytePayloads) {
    Fixture fx;
    Registry r(fx.app, table());
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    // A byte payload has no members to look up, so decoding fails at the first parameter.
    auto o = call(r, "typed_command", bytes);
    EXPECT_EQ(o.value, json("invalid args `videoId` for command `typed_command`: command "
                            "typed_command expected a value for key videoId but the IPC call used "
                            "a bytes payload"));
    // A command without arguments ignores whatever the call carries.
    auto ok = call(r, "get_all_videos", bytes);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, json(7));
}

TEST(Registry, MissingStateAndRegisteredState) {
    Fixture fx;
    Registry r(fx.app, table());
    // Nothing has registered a Counter yet: the call fails with a message that names the command
    // and does not crash.
    auto o = call(r, "counting_cmd");
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.value.get<std::string>().find("counting_cmd"), std::string::npos);
    // Registered after the Registry was built, so state is looked up when a command is called. The
    // returned reference is to the very object that the command increments.
    auto &counter = fx.app.states().manage(std::make_shared<Counter>());
    auto ok = call(r, "counting_cmd");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, json(nullptr));
    EXPECT_EQ(counter.calls.load(), 1);
}

TEST(Registry, FailuresAreOneJsonString) {
    Fixture fx;
    Registry r(fx.app, table());
    auto o = call(r, "failing_cmd");
    EXPECT_FALSE(o.ok);
    // The whole failure is one string, not an object with a kind, although the command threw a
    // CommandError. Quotes, backslash and line break are escaped once.
    EXPECT_EQ(o.value.dump(), R"("say \"hi\"\\\n")");
}

TEST(Registry, AsyncAnswersInCompletionOrderAndSyncDoesNotWait) {
    Fixture fx;
    Registry r(fx.app, table());
    {
        // The gate is global and this test leaves it open, so a repeated run in the same process
        // has to close it again.
        std::lock_guard lock(g_gate_mu);
        g_gate_open = false;
    }
    std::mutex mu;
    std::vector<std::string> order;
    std::condition_variable answered;
    std::promise<void> both;
    // Runs on whichever thread finishes a command, so the mutex guards order. The promise is
    // fulfilled once, by the second answer; fulfilling it again would throw.
    auto record = [&](Outcome o) {
        std::lock_guard lock(mu);
        order.push_back(o.value.get<std::string>());
        answered.notify_all();
        if (order.size() == 2)
            both.set_value();
    };
    // The slow command is dispatched first, so the final order can only come from completion.
    EXPECT_TRUE(r.dispatch(Call{"slow_command", json::object(), record}));
    EXPECT_TRUE(r.dispatch(Call{"fast_command", json::object(), record}));
    // A synchronous call is answered before dispatch returns, while the slow one still waits.
    std::optional<Outcome> sync_answer;
    EXPECT_TRUE(r.dispatch(Call{"sync_echo_cmd", json{{"text", "now"}},
                                [&](Outcome o) { sync_answer = std::move(o); }}));
    ASSERT_TRUE(sync_answer.has_value());
    EXPECT_EQ(sync_answer->value, json("now"));
    // Wait until the fast answer is in, then let the slow one finish. The gate opens either way,
    // so a failure here does not leave the slow command waiting for ever.
    bool fast_in = false;
    {
        std::unique_lock lock(mu);
        // The time limit turns a lost answer into a test failure where a plain wait would hang.
        fast_in = answered.wait_for(lock, std::chrono::seconds(30), [&] { return !order.empty(); });
    }
    EXPECT_TRUE(fast_in) << "the fast command was not answered while the slow one waited";
    {
        // Changing the flag under the mutex keeps the waiting command from missing it between
        // testing the predicate and going to sleep.
        std::lock_guard lock(g_gate_mu);
        g_gate_open = true;
    }
    g_gate_cv.notify_all();
    // Both callbacks refer to locals of this test, so it must not return before they have run. The
    // wait also makes it correct to read order below without the mutex.
    both.get_future().wait();
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

TEST(Registry, ResultsKeepTheirMemberOrder) {
    Fixture fx;
    Registry r(fx.app, table());
    // A null member is written out, not dropped.
    EXPECT_EQ(call(r, "ordered_cmd").value.dump(), R"({"zeta":1,"alpha":null})");
}

TEST(HeadlessHost, EventLinesKeepThePayloadsMemberOrder) {
    std::FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    host::PrintingEventSink sink{out};
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["stage"] = "loading";
    payload["options"] = nlohmann::ordered_json::array({"a\n"});
    sink.emit("whisper-stage", payload);
    // An event without data still gets a payload, printed as null.
    sink.emit("opened-files", nullptr);
    // Going back to the start is also what C requires between writing to a stream and reading from
    // it.
    std::rewind(out);
    char buf[256] = {};
    // One byte of the zeroed buffer stays unused, and the count from fread sets the length of the
    // text.
    std::string text(buf, std::fread(buf, 1, sizeof buf - 1, out));
    std::fclose(out);
    // The line break inside the payload stays escaped, so each event takes exactly one line.
    EXPECT_EQ(text, "event whisper-stage {\"stage\":\"loading\",\"options\":[\"a\\n\"]}\n"
                    "event opened-files null\n");
}

// A list of records with a text form is answered as written text, byte for byte the text of its
// value form; other lists still answer a value.
std::vector<db::models::VideoInfo> two_items() {
    db::models::VideoInfo a;
    a.id = 1;
    // Two UTF-8 bytes for é plus quotes, so the direct writer has to handle both raw and escaped
    // characters. The space after the second byte ends the hex escape, which would otherwise take
    // in any hex digits that follow.
    a.title = "caf\xc3\xa9 \"quoted\"";
    // A nested record with an empty optional, so the two forms are compared on nested data as
    // well.
    a.labels = {{3, "red", std::nullopt}};
    db::models::VideoInfo b;
    b.id = 2;
    // The rest of this record keeps its defaults, which tests how unset fields are written.
    b.duration_secs = 61.5;
    return {a, b};
}
std::vector<db::models::VideoInfo> no_items() { return {}; }
std::vector<std::string> names() { return {"a", "b"}; }

TEST(Registry, ListsOfRecordsAreWrittenStraightToText) {
    Fixture fx;
    Registry r(fx.app, {{"items", CommandKind::Async, FailureType::None, handler(&two_items)},
                        {"none", CommandKind::Sync, FailureType::None, handler(&no_items)},
                        {"names", CommandKind::Sync, FailureType::None, handler(&names)}});
    auto items = call(r, "items");
    ASSERT_TRUE(items.ok);
    // The reference text, made by the other route: build the value form first, then dump it.
    const std::string tree = json_text::dump(Value(two_items()));
    EXPECT_EQ(json_text::written_text(items.value), tree);
    // Dumping an answer that already holds text must give that same text, not a quoted string.
    EXPECT_EQ(json_text::dump(items.value), tree);
    // An empty list of records takes the text route too.
    EXPECT_EQ(json_text::written_text(call(r, "none").value), "[]");
    EXPECT_EQ(call(r, "names").value, Value::array({"a", "b"}));
}

TEST(Registry, DuplicateNamesAreRefused) {
    Fixture fx;
    auto t = table();
    t.push_back(t.front());
    // The check happens on construction, so a table with a repeated name never gets to serve a
    // call.
    EXPECT_THROW(Registry(fx.app, std::move(t)), Error);
}

TEST(CommandErrorText, DisplayAndContext) {
    EXPECT_EQ(json(CommandError::message("").display()).dump(), "\"\"");
    // The display text is the bare message, with nothing to show that it came from the database.
    EXPECT_EQ(display_text(CommandError::sqlite("database is locked")), "database is locked");
    // A general error keeps only its outermost message.
    Error chained("outer", {"inner cause"});
    EXPECT_EQ(CommandError::from(chained).display(), "outer");
    EXPECT_EQ(display_text(chained), "outer");
    // ctx joins label and text with ": ", even for an empty label.
    const std::string denied = test::error_of([] {
        ctx("write subtitles", []() -> int {
            throw std::system_error(std::make_error_code(std::errc::permission_denied));
        });
    });
    EXPECT_EQ(denied.rfind("write subtitles: ", 0), 0u) << denied;
    // The first letter is left out because its case differs between standard libraries.
    EXPECT_NE(denied.find("ermission denied"), std::string::npos) << denied;
    EXPECT_EQ(test::error_of([] { ctx("", []() -> int { throw CommandError::message("x"); }); }),
              ": x");
    // What ctx throws is a general error, whatever the step threw.
    EXPECT_THROW(ctx("", []() -> int { throw CommandError::message("x"); }), Error);
    // When the step succeeds its result is passed through and the label goes unused.
    EXPECT_EQ(ctx("label", [] { return 5; }), 5);
}

} // namespace
} // namespace lumora::commands
