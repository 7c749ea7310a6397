/*
 * Reads senses and example sentences out of stored answers, reports whether an uploaded clip is
 * still there, and creates temporary audio files. Both answer readers parse with
 * card::llm_answer_from_text but fail differently: the sense lookup gives none, while the example
 * lookup throws. A temporary file begins with private_temp_folder, which makes or checks the
 * folder on each call; the file is then created empty and closed, so the caller gets a path and no
 * open descriptor. It stays on disk until something deletes it, as TempFileGuard does in its
 * destructor.
 */
#include "cards/card_support.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "cards/card.hpp"

namespace lumora::vocabulary {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::optional<std::string> trimmed_text(std::string_view text) {
    const std::string valid = utf8::lossy(text);
    const auto t = utf8::trim(valid);
    if (t.empty())
        return std::nullopt;
    return std::string(t);
}

// Other characters are dropped, not replaced: "a/b 1" becomes "ab1". Different inputs can
// therefore give the same part, and a part can be empty, so a file name's uniqueness must not rest
// on it.
std::string safe_part(std::string_view text) {
    std::string out;
    for (char c : text)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-')
            out += c;
    return out;
}

[[noreturn]] void temp_failure(const std::string &what) {
    throw Error(fmt::format("card audio temp file: {}", what));
}

// The shared temporary folder lets anyone create names in it, so the folder is made by this user
// with mode 0700, and one found there already is used only when it is a real folder of theirs
// that nobody else can enter.
fs::path private_temp_folder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    const fs::path dir = base / fmt::format("lumora-card-audio-{}", ::getuid());
    // A folder that exists already is no error at this point; the checks below decide whether it
    // may be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        temp_failure(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
    struct stat st {};
    // This must be lstat: a symbolic link then shows as a link and fails the S_ISDIR test, where
    // stat would describe the folder it points to.
    if (::lstat(dir.c_str(), &st) != 0)
        temp_failure(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
    // The mask 077 covers the group and other permission bits: 0700 leaves 0 and passes, 0750
    // leaves 050 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        temp_failure(fmt::format("{} is not a private folder of this user", dir.string()));
    return dir;
}

} // namespace

void to_json(Json &j, const VoiceCapture &v) {
    j = Json::object();
    j["transcript"] = v.transcript;
    j["vadApplied"] = v.vad_applied;
}

void to_json(Json &j, const CardIpa &v) {
    j = Json::object();
    j["ipaUs"] = v.ipa_us ? Json(*v.ipa_us) : Json();
    j["ipaUk"] = v.ipa_uk ? Json(*v.ipa_uk) : Json();
}

bool should_try_lexical(const std::optional<std::string> &access_token,
                        const std::optional<std::string> &lexical_base_url) {
    auto present = [](const std::optional<std::string> &v) { return v && !utf8::trim(*v).empty(); };
    return present(access_token) && present(lexical_base_url);
}

std::optional<std::string> sense_from_cached_answer(const std::optional<std::string> &stored) {
    if (!stored)
        return std::nullopt;
    try {
        const auto answer = card::llm_answer_from_text(*stored);
        if (auto meaning = trimmed_text(answer.contextual_meaning))
            return meaning;
        return trimmed_text(answer.definition);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::string example_at(const std::optional<std::string> &stored, std::size_t index) {
    if (!stored)
        throw Error("card has no generated answer yet");
    card::LlmAnswer answer;
    try {
        answer = card::llm_answer_from_text(*stored);
    } catch (const std::exception &e) {
        throw Error(fmt::format("cached answer is unreadable: {}", e.what()));
    }
    // The bounds test has to come first, since its short circuit keeps the subscript inside the
    // vector: with two examples, index 2 stops there.
    if (index >= answer.example_sentences.size() || !trimmed_text(answer.example_sentences[index]))
        throw Error(fmt::format("card has no example sentence at index {}", index));
    return std::move(answer.example_sentences[index]);
}

std::optional<std::string> vad_readiness(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return path;
}

UploadedClip uploaded_clip_state(const std::optional<std::string> &path) {
    if (!path)
        return {};
    if (!vad_readiness(*path))
        return {UploadedClip::State::Missing, {}};
    return {UploadedClip::State::Present, *path};
}

fs::path unique_temp_audio_path(std::string_view card_id, std::string_view accent) {
    thread_local std::uint32_t counter = 0;
    const fs::path dir = private_temp_folder();
    const std::string id = safe_part(card_id), acc = safe_part(accent);
    // A name taken already (by a file left over from a crash) moves on to the next count.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        // The count advances on each attempt, so a retry gets a new name even if the clock has not
        // moved. Two threads can hold the same count at the same instant; the exclusive create
        // below then gives the name to only one of them.
        const std::uint32_t n = counter++;
        // With count 26 the name ends in "_001a.wav"; the width is a minimum, so 65536 gives
        // "10000". A clock set before 1970 is clamped to 0 ahead of the unsigned cast.
        const fs::path path =
            dir / fmt::format("card_audio_{}_{}_{:016x}_{:04x}.wav", id, acc,
                              static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)), n);
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // Only a taken name is worth another attempt; other errors end the call at once with the
        // system's reason.
        if (errno != EEXIST)
            temp_failure(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    }
    temp_failure("no free name");
}

TempFileGuard::~TempFileGuard() {
    std::error_code ec;
    // The error_code overload reports a failed delete through `ec` instead of throwing, as an
    // exception leaving this destructor would terminate the program.
    fs::remove(path_, ec);
}

} // namespace lumora::vocabulary
