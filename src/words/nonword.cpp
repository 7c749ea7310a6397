/*
 * Asks the active language model which words of a list are not English vocabulary. The list is cut
 * into batches, and each in turn goes through prompt, model call and reply parsing. A reply is
 * checked for being cut off or empty before it is parsed, and only words its batch held are kept,
 * so the model cannot add its own. An error in one batch discards the results of those before it.
 */
#include "words/nonword.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "providers/complete.hpp"
#include "providers/config.hpp"
#include "providers/llm/messages.hpp"
#include "words/prompt.hpp"

namespace lumora::vocabulary::nonword {
namespace {

constexpr std::string_view kPromptHead =
    "From this list of words taken from video subtitles, pick the ones that are NOT English "
    "vocabulary:\n"
    "- proper nouns (people, places, works, brands) — e.g. \"morvanek\", \"tallisford\"\n"
    "- fragments of a multi-word term — e.g. \"kung\" and \"fu\" from \"kung fu\"\n"
    "- fillers or speech-recognition errors\n"
    "\n"
    "Keep real English words (even rare ones) OUT of your answer.\n"
    "\n"
    "Words: ";
// Asking for [] matters: parse_nonword_reply throws on a reply without brackets, even if it says
// that nothing qualifies.
constexpr std::string_view kPromptTail =
    "\n"
    "\n"
    "Reply with ONLY a JSON array of the words to exclude, e.g. [\"kung\",\"fu\"]. If none "
    "qualify, reply [].";

// Bounds the reply to one batch; a reply stopped for length is refused with kCutOff.
constexpr std::uint32_t kMaxTokens = 2000;
constexpr std::uint64_t kTimeoutSecs = 60;

} // namespace

std::vector<std::vector<std::string>> chunk_lemmas(const std::vector<std::string> &lemmas,
                                                   std::size_t size) {
    // A size of 0 would never advance the loop below.
    size = std::max<std::size_t>(size, 1);
    std::vector<std::vector<std::string>> out;
    // 120 lemmas at size 50 give [0,50), [50,100) and [100,120); an empty list gives no batches.
    for (std::size_t i = 0; i < lemmas.size(); i += size)
        out.emplace_back(lemmas.begin() + static_cast<std::ptrdiff_t>(i),
                         lemmas.begin() +
                             static_cast<std::ptrdiff_t>(std::min(i + size, lemmas.size())));
    return out;
}

std::string build_nonword_prompt(const std::vector<std::string> &batch) {
    std::string out(kPromptHead);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += batch[i];
    }
    out += kPromptTail;
    return out;
}

std::vector<std::string> parse_nonword_reply(std::string_view reply,
                                             const std::vector<std::string> &batch) {
    // Reasoning goes first, as it may hold brackets of its own.
    const std::string text = prompt::strip_thinking(reply);
    // Text around the array is tolerated: Sure: ["kung"] done leaves ["kung"].
    const auto open = text.find('[');
    const auto close = text.rfind(']');
    if (open == std::string::npos || close == std::string::npos)
        throw Error(std::string(kNoArray));
    if (close < open)
        throw Error(std::string(kMalformedArray));
    std::vector<std::string> named;
    // Covers bad JSON and a wrong element type alike, such as a number in the array.
    try {
        named = nlohmann::json::parse(text.substr(open, close - open + 1))
                    .get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception &e) {
        throw Error(fmt::format("could not parse model reply as a JSON array: {}", e.what()));
    }
    // Both sides are lower-cased, so "Kung" in the reply matches "kung" in the batch.
    std::unordered_set<std::string> words;
    for (const auto &w : batch)
        words.insert(unicode::to_lower(w));
    std::vector<std::string> out;
    for (const auto &n : named) {
        std::string word = unicode::to_lower(utf8::trim(n));
        if (words.count(word))
            out.push_back(std::move(word));
    }
    return out;
}

std::vector<std::string> classify_nonwords(const std::vector<std::string> &lemmas,
                                           const llm_provider::CallStop &stop) {
    // Comes before the configuration is resolved, so an empty list needs no provider.
    if (lemmas.empty())
        return {};
    const auto config = llm_provider::config::resolve_active_config();
    llm_provider::CompletionOpts opts;
    opts.max_tokens = kMaxTokens;
    opts.temperature = 0.0f;
    opts.timeout_secs = kTimeoutSecs;
    std::vector<std::string> out;
    for (const auto &batch : chunk_lemmas(lemmas, kBatchSize)) {
        const auto result = llm_provider::complete(
            config, {llm::AgentMessage::user(build_nonword_prompt(batch))}, opts, stop);
        // A cut reply may still hold a whole array, but not all the words it meant to name.
        if (result.finish_reason == "length" || result.finish_reason == "max_tokens")
            throw Error(std::string(kCutOff));
        if (!result.content || result.content->empty())
            throw Error(std::string(kEmptyReply));
        for (auto &w : parse_nonword_reply(*result.content, batch))
            out.push_back(std::move(w));
    }
    // std::unique removes only neighbouring repeats, hence the sort first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace lumora::vocabulary::nonword
