// The card-content prompts and the requests that send them.
#include "words/prompt.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/error.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "providers/complete.hpp"
#include "providers/config.hpp"
#include "providers/llm/messages.hpp"
#include "words/prompt_templates.hpp"

namespace lumora::vocabulary::prompt {
namespace {

// Each request here runs the same path: a builder fills a template, ask sends it in one provider
// call, and a reader turns the raw reply into card data. Replies that are meant to be JSON go to
// the parse functions declared in the header, while the sentence is plain text and is cleaned on
// the spot. No state is kept between calls, since ask resolves the provider config anew. The
// requests send the temperature they are given, so capping it with card_content_temperature is a
// separate step.
constexpr std::string_view kOpenMark = "⟦";
// Both marks take several bytes in UTF-8, so code that steps over one must use its size() and not
// 1.
constexpr std::string_view kCloseMark = "⟧";
constexpr float kCardContentCeiling = 0.4f;

// The separator is written once out holds text, so "noun" and "verb" give "noun, verb" and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string_view> &items) {
    std::string out;
    for (auto item : items) {
        if (!out.empty())
            out += ", ";
        out.append(item);
    }
    return out;
}

// Built from the same array that normalize_categories checks against, so the keys offered to the
// model and the keys accepted from it stay the same set.
std::string allowed_category_keys() {
    return joined(std::vector<std::string_view>(kCategoryKeys.begin(), kCategoryKeys.end()));
}

// The requests below fill this by position, so the order of the fields matters: moving one changes
// what the values in those calls mean.
struct Request {
    std::optional<std::string> system;
    std::string user;
    std::uint32_t max_tokens = 0;
    bool json_mode = true;
    std::uint64_t timeout_secs = 30;
    // The error text for a result without content. Content that is present but blank is not caught
    // by it and goes on to the reader of the reply.
    const char *empty_reply = "";
};

// One request to the active provider: its raw reply text, reasoning and all.
std::string ask(Request request, float temperature, const llm_provider::CallStop &stop) {
    const auto config = llm_provider::config::resolve_active_config();
    std::vector<llm::AgentMessage> messages;
    // The sentence request has no system text and sends a single user message. The strings can be
    // moved out because ask owns its copy of the request.
    if (request.system)
        messages.push_back(llm::AgentMessage::system(std::move(*request.system)));
    messages.push_back(llm::AgentMessage::user(std::move(request.user)));
    llm_provider::CompletionOpts opts;
    opts.max_tokens = request.max_tokens;
    opts.temperature = temperature;
    opts.json_mode = request.json_mode;
    opts.timeout_secs = request.timeout_secs;
    auto result = llm_provider::complete(config, messages, opts, stop);
    if (!result.content)
        throw Error(request.empty_reply);
    // The content is a member of a local, which a plain return would copy, hence the explicit
    // move.
    return std::move(*result.content);
}

} // namespace

// Works from left to right and cuts what it has handled off tpl. With w = "cat", "Say ⟦w⟧!" first
// adds "Say " and "cat", then the next turn finds no mark in "!" and appends it as the tail.
std::string fill(std::string_view tpl,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    out.reserve(tpl.size());
    while (true) {
        const auto open = tpl.find(kOpenMark);
        if (open == std::string_view::npos) {
            out.append(tpl);
            return out;
        }
        // The search starts at the opening mark, so a stray closing mark earlier in the text is
        // kept as plain text.
        const auto close = tpl.find(kCloseMark, open);
        if (close == std::string_view::npos)
            throw std::logic_error("unclosed placeholder in a prompt template");
        const auto name = tpl.substr(open + kOpenMark.size(), close - open - kOpenMark.size());
        // Names must match exactly, spaces included. If a name is listed twice the first value
        // wins, and a value whose name the template lacks is ignored.
        const auto it = std::find_if(values.begin(), values.end(),
                                     [&](const auto &v) { return v.first == name; });
        if (it == values.end())
            throw std::logic_error("prompt template placeholder without a value: " +
                                   std::string(name));
        // Text and value go to out while the search stays on tpl, so marks inside a subtitle or an
        // attempt are copied as they are. tpl shrinks on each turn, which ends the loop.
        out.append(tpl.substr(0, open));
        out.append(it->second);
        tpl.remove_prefix(close + kCloseMark.size());
    }
}

std::string build_system_prompt(std::string_view target_word, std::int64_t media_id,
                                std::string_view subtitle_text, std::int64_t start_ms,
                                std::int64_t end_ms) {
    // fill takes views, so the converted numbers are kept in locals that outlive the call.
    const std::string media = std::to_string(media_id), start = std::to_string(start_ms),
                      end = std::to_string(end_ms);
    return fill(templates::kAnswerSystem, {{"target word", target_word},
                                           {"media id", media},
                                           {"subtitle text", subtitle_text},
                                           {"start ms", start},
                                           {"end ms", end}});
}

std::string build_user_message(const std::optional<std::string> &attempt) {
    if (!attempt)
        return kNoAttempt;
    // trimmed is a view into valid, so valid has to stay alive until fill has copied the text.
    const std::string valid = utf8::lossy(*attempt);
    const auto trimmed = utf8::trim(valid);
    if (trimmed.empty())
        return kNoAttempt;
    return fill(templates::kAttemptLine, {{"attempt", trimmed}});
}

// The attempt is not part of this text: generate_verdict_only sends it as the user message.
std::string build_verdict_prompt(std::string_view target_word, std::string_view subtitle_text,
                                 std::string_view definition, std::string_view contextual_meaning) {
    return fill(templates::kVerdictSystem, {{"target word", target_word},
                                            {"subtitle text", subtitle_text},
                                            {"definition", definition},
                                            {"contextual meaning", contextual_meaning}});
}

std::string build_examples_prompt(std::string_view target_word, std::string_view surface_form,
                                  std::string_view subtitle_text, std::string_view definition) {
    return fill(templates::kExamplesSystem, {{"target word", target_word},
                                             {"surface form", surface_form},
                                             {"subtitle text", subtitle_text},
                                             {"definition", definition}});
}

std::string build_categories_prompt(std::string_view target_word, std::string_view subtitle_text) {
    const std::string keys = allowed_category_keys();
    return fill(
        templates::kCategoriesSystem,
        {{"target word", target_word}, {"subtitle text", subtitle_text}, {"allowed keys", keys}});
}

std::string build_ipa_prompt(std::string_view target_word) {
    return fill(templates::kIpaSystem, {{"target word", target_word}});
}

std::string build_grammar_prompt(std::string_view headword, std::string_view surface_form,
                                 std::string_view sentence) {
    // The lists come from the grammar module, so the prompt follows its classes and forms. The
    // "other forms" entry is filled with the forms of "pronoun".
    const std::string classes = joined(grammar::word_classes()),
                      verb = joined(grammar::forms_of("verb")),
                      noun = joined(grammar::forms_of("noun")),
                      adjective = joined(grammar::forms_of("adjective")),
                      other = joined(grammar::forms_of("pronoun"));
    return fill(templates::kGrammarSystem, {{"headword", headword},
                                            {"surface form", surface_form},
                                            {"sentence", sentence},
                                            {"classes", classes},
                                            {"verb forms", verb},
                                            {"noun forms", noun},
                                            {"adjective forms", adjective},
                                            {"other forms", other}});
}

// The pieces are joined in a fixed order: head, surface form, sense, task, previous sentence. An
// optional piece that is absent leaves out its whole line, so no template is filled with a blank
// in its place.
std::string build_sentence_prompt(const SentencePromptInput &input) {
    std::string out =
        fill(templates::kSentenceHead, {{"context", input.context}, {"target word", input.word}});
    // The comparison is exact, so "Run" for the word "run" still gets its line, unlike in
    // example_uses_target, which ignores ASCII case.
    if (input.surface && *input.surface != input.word)
        out += fill(templates::kSentenceSurface, {{"surface form", *input.surface}});
    // A sense of nothing but white space counts as absent. The trimmed view points into valid,
    // which lives to the end of this block.
    if (input.sense) {
        const std::string valid = utf8::lossy(*input.sense);
        if (const auto sense = utf8::trim(valid); !sense.empty())
            out += fill(templates::kSentenceSense, {{"sense", sense}});
    }
    out += templates::kSentenceTask;
    if (input.previous)
        out += fill(templates::kSentencePrevious, {{"previous sentence", *input.previous}});
    return out;
}

// ---- the requests ----------------------------------------------------------------------------

card::LlmAnswer generate_answer(std::string_view target_word, std::int64_t media_id,
                                std::string_view subtitle_text, std::int64_t start_ms,
                                std::int64_t end_ms, float temperature,
                                const llm_provider::CallStop &stop) {
    // Passing no attempt makes the user message kNoAttempt. This request has the largest token
    // limit and the longest timeout of them all, as its reply holds the whole card.
    const std::string reply =
        ask({build_system_prompt(target_word, media_id, subtitle_text, start_ms, end_ms),
             build_user_message(std::nullopt), 1024, true, 60, kEmptyAnswer},
            temperature, stop);
    return parse_answer(reply);
}

card::Verdict generate_verdict_only(std::string_view target_word, std::string_view subtitle_text,
                                    std::string_view definition,
                                    std::string_view contextual_meaning, std::string_view attempt,
                                    float temperature, const llm_provider::CallStop &stop) {
    // The attempt is put into its line directly and not through build_user_message, so a blank one
    // is sent as an empty attempt and not as kNoAttempt.
    const std::string valid = utf8::lossy(attempt);
    const std::string reply =
        ask({build_verdict_prompt(target_word, subtitle_text, definition, contextual_meaning),
             fill(templates::kAttemptLine, {{"attempt", utf8::trim(valid)}}), 256, true, 30,
             kEmptyVerdict},
            temperature, stop);
    return parse_verdict(reply);
}

std::vector<std::string> generate_examples_only(std::string_view target_word,
                                                std::string_view surface_form,
                                                std::string_view subtitle_text,
                                                std::string_view definition, float temperature,
                                                const llm_provider::CallStop &stop) {
    const std::string reply =
        ask({build_examples_prompt(target_word, surface_form, subtitle_text, definition),
             "Return the example sentences as JSON.", 320, true, 30, kEmptyExamples},
            temperature, stop);
    // The surface form is passed as present even when it is empty; example_uses_target skips a
    // blank one, so no special case is needed here.
    auto examples = parse_examples_only(reply, target_word, std::string(surface_form));
    // The count is taken after filtering. If the model sends three sentences and two lack the
    // target, one is left and the request fails.
    if (examples.size() < 2)
        throw Error(kExamplesUnusable);
    return examples;
}

std::vector<std::string> generate_categories_only(std::string_view target_word,
                                                  std::string_view subtitle_text, float temperature,
                                                  const llm_provider::CallStop &stop) {
    const std::string reply =
        ask({build_categories_prompt(target_word, subtitle_text), "Return the categories as JSON.",
             64, true, 30, kEmptyCategories},
            temperature, stop);
    // An unreadable reply still gives "general", so a failure of this request comes from the
    // provider call or from a result without content.
    return parse_categories_only(reply);
}

std::pair<std::string, std::string> generate_ipa_only(std::string_view target_word,
                                                      float temperature,
                                                      const llm_provider::CallStop &stop) {
    const std::string reply = ask({build_ipa_prompt(target_word),
                                   "Return the transcriptions as JSON.", 64, true, 30, kEmptyIpa},
                                  temperature, stop);
    // Both transcriptions have to be usable: one good and one bad give none, and so the error.
    auto both = parse_ipa_response(reply);
    if (!both)
        throw Error(kIpaUnusable);
    return std::move(*both);
}

std::vector<grammar::GrammarReading> generate_grammar_only(std::string_view headword,
                                                           std::string_view surface_form,
                                                           std::string_view sentence,
                                                           float temperature,
                                                           const llm_provider::CallStop &stop) {
    const std::string reply = ask({build_grammar_prompt(headword, surface_form, sentence),
                                   "Return the readings as JSON.", 96, true, 30, kEmptyGrammar},
                                  temperature, stop);
    // The readings are already normalised here, so an empty list can mean an unreadable reply as
    // well as readings that normalising dropped.
    auto readings = parse_grammar_response(reply);
    if (readings.empty())
        throw Error(kGrammarUnusable);
    return readings;
}

std::string generate_sentence(const SentencePromptInput &input, float temperature,
                              const llm_provider::CallStop &stop) {
    // JSON mode is off because the reply is meant to be a bare sentence.
    const std::string reply =
        ask({std::nullopt, build_sentence_prompt(input), 150, false, 30, kEmptySentenceReply},
            temperature, stop);
    // The reasoning has to go first, or the ends examined below would be those of the reasoning
    // and not of the sentence. s is a view into thought_out from here on.
    const std::string thought_out = strip_thinking(reply);
    std::string_view s = utf8::trim(thought_out);
    while (!s.empty() && s.front() == '"')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '"')
        s.remove_suffix(1);
    // The second trim removes white space that stood inside the quotes: a reply of '" She ran. "'
    // ends as 'She ran.'.
    s = utf8::trim(s);
    // A reply of quotes, dots or dashes alone is no example, however it is trimmed.
    const auto letters = utf8::code_points(s);
    // none_of is true for an empty range, so an empty sentence is refused by the same test as
    // "..." or "42".
    if (std::none_of(letters.begin(), letters.end(),
                     [](char32_t cp) { return unicode::is_alphabetic(cp); }))
        throw Error(kEmptySentence);
    // The result is copied because s points into a local string.
    return std::string(s);
}

float card_content_temperature(float model_temperature) {
    // Tested first because std::min returns its first argument when the comparison is false, as it
    // is with NaN, and so would pass the NaN on.
    if (std::isnan(model_temperature))
        return kCardContentCeiling;
    // A model temperature of 0.7 gives 0.4 and one of 0.2 stays 0.2. There is no lower bound.
    return std::min(model_temperature, kCardContentCeiling);
}

} // namespace lumora::vocabulary::prompt
