// Reading the replies of the card-content prompts: reasoning blocks, code fences and the first
// JSON object are cut away, the candidates are tried against each reply's shape, and the results
// are normalised. Also the test of whether an example sentence uses the card's target.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_strict.hpp"
#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "words/ipa.hpp"
#include "words/lemmatizer.hpp"
#include "words/prompt.hpp"

namespace lumora::vocabulary::prompt {
namespace {

using nlohmann::json;

// Turns loosely formatted model replies into card data. Except for the IPA pair, which is read
// from the first object alone, a parser tries several candidate texts cut from the reply: each is
// parsed strictly and read through Shape, and a failure there is an exception that moves the
// parser on to the next candidate. When none works, the answer and the verdict throw the last
// error, while the others return an empty or default result. The candidates are views, so the text
// they were cut from must outlive them. The word test at the end compares stems;
// parse_examples_only filters new examples with it and examples_need_repair checks given ones.
constexpr std::string_view kOpenThink = "<think>";
constexpr std::string_view kCloseThink = "</think>";
constexpr std::string_view kFence = "```";

auto log() { return logging::logger("lumora_lib::vocabulary::prompt"); }

std::string_view trim(std::string_view text) { return utf8::trim(text); }

// The full trim serves to find the left edge: for "  ab " it starts at offset 2, and the substring
// from there keeps the trailing space. Blank text is answered separately, so the offset is taken
// only from a view that still has text.
std::string_view trim_start(std::string_view text) {
    const auto trimmed = utf8::trim(text);
    return trimmed.empty() ? std::string_view() : text.substr(trimmed.data() - text.data());
}

// ---- reply shapes --------------------------------------------------------------------------
// One shape is an object whose listed keys match exactly (others skipped), or the positional
// form: an array of the values in field order. A value of the wrong type, or a missing value
// that the shape requires, fails the read of the whole reply.

[[noreturn]] void bad(const std::string &what) { throw Error(what); }

// Holds pointers into the JSON value and no copies, so that value must outlive the Shape. A
// temporary lasts to the end of the full expression, which is enough when the fields are read in
// that same expression. There is one entry per key, and a field index is the position of its key
// in the list; the accessors do not check its range.
class Shape {
  public:
    Shape(const json &v, std::initializer_list<const char *> keys)
        : keys_(keys.begin(), keys.end()) {
        if (v.is_array()) {
            // More values than keys is an error, while a shorter array is padded with missing
            // entries. For the verdict, ["correct", "Good"] reads as a judgment and a rationale
            // without a correction.
            if (v.size() > keys_.size())
                bad(fmt::format("invalid length {}, expected {} values", v.size(), keys_.size()));
            for (std::size_t i = 0; i < keys_.size(); ++i)
                values_.push_back(i < v.size() ? &v[i] : nullptr);
            positional_ = true;
        } else if (v.is_object()) {
            for (const char *key : keys_) {
                auto it = v.find(key);
                values_.push_back(it == v.end() ? nullptr : &*it);
            }
        } else {
            bad(fmt::format("invalid type: {}, expected an object", v.type_name()));
        }
    }
    // The value of field `i`, none when missing.
    const json *get(std::size_t i) const { return values_[i]; }
    // A JSON null counts as present here and fails later as a wrong type. In the positional form
    // the index serves as the length: ["correct"] read as a verdict fails at field 1 with "invalid
    // length 1, expected 3 values".
    const json &required(std::size_t i) const {
        if (!values_[i])
            bad(positional_ ? fmt::format("invalid length {}, expected {} values", i, keys_.size())
                            : fmt::format("missing field `{}`", keys_[i]));
        return *values_[i];
    }
    std::string text(std::size_t i) const { return text_of(required(i), i); }
    // Empty stands for a missing field alone; a null or a number in its place still fails the
    // read.
    std::string text_or_empty(std::size_t i) const {
        return values_[i] ? text_of(*values_[i], i) : std::string();
    }
    // The one text accessor that takes null as absent.
    std::optional<std::string> optional_text(std::size_t i) const {
        if (!values_[i] || values_[i]->is_null())
            return std::nullopt;
        return text_of(*values_[i], i);
    }
    std::vector<std::string> texts(std::size_t i) const { return texts_of(required(i), i); }
    std::vector<std::string> texts_or_empty(std::size_t i) const {
        return values_[i] ? texts_of(*values_[i], i) : std::vector<std::string>{};
    }

  private:
    // No conversion takes place: a number where a text is expected is an error. The index serves
    // to name the field in the message.
    std::string text_of(const json &v, std::size_t i) const {
        if (!v.is_string())
            bad(fmt::format("invalid type for `{}`: {}, expected a string", keys_[i],
                            v.type_name()));
        return v.get<std::string>();
    }
    // One item that is not a string fails the whole list, so a list is never returned in part.
    std::vector<std::string> texts_of(const json &v, std::size_t i) const {
        if (!v.is_array())
            bad(fmt::format("invalid type for `{}`: {}, expected a sequence", keys_[i],
                            v.type_name()));
        std::vector<std::string> out;
        for (const auto &item : v)
            out.push_back(text_of(item, i));
        return out;
    }

    std::vector<const char *> keys_;
    std::vector<const json *> values_;
    // Affects the wording of the error in required and nothing else.
    bool positional_ = false;
};

struct RawVerdict {
    std::string judgment;
    std::string rationale;
    std::optional<std::string> suggested_correction;
};

RawVerdict read_verdict(const json &v) {
    Shape s(v, {"judgment", "rationale", "suggested_correction"});
    return {s.text(0), s.text(1), s.optional_text(2)};
}

// An unknown judgment is no failure here: it becomes Incorrect through verdict_kind_from_text.
card::Verdict verdict_of(RawVerdict raw) {
    return {verdict_kind_from_text(raw.judgment), std::move(raw.rationale),
            std::move(raw.suggested_correction)};
}

// The indexes below follow the order of this key list, so a key added in the middle shifts those
// after it, and with them the positional form. Missing categories become "general"; the other
// fields, apart from the verdict, are required.
card::LlmAnswer read_answer(const json &v) {
    Shape s(v, {"definition", "contextual_meaning", "example_sentences", "categories", "verdict",
                "spoken_answer"});
    card::LlmAnswer a;
    a.definition = s.text(0);
    a.contextual_meaning = s.text(1);
    a.example_sentences = s.texts(2);
    a.categories = normalize_categories(s.texts_or_empty(3));
    // An absent or null verdict leaves the field as it was built. A verdict that is present but
    // malformed throws, and so fails the whole answer.
    if (const json *verdict = s.get(4); verdict && !verdict->is_null())
        a.verdict = verdict_of(read_verdict(*verdict));
    a.spoken_answer = s.text(5);
    return a;
}

std::vector<grammar::GrammarReading> read_readings(const json &v) {
    Shape s(v, {"readings"});
    std::vector<grammar::GrammarReading> out;
    const json *list = s.get(0);
    // A missing list is an empty result, while a list of the wrong type, null included, is an
    // error.
    if (!list)
        return out;
    if (!list->is_array())
        bad(fmt::format("invalid type for `readings`: {}, expected a sequence", list->type_name()));
    for (const auto &item : *list) {
        // Each reading is a shape of its own, so {"pos": "noun"} and ["noun"] both read as a noun
        // with an empty form.
        Shape r(item, {"pos", "form"});
        out.push_back({r.text_or_empty(0), r.text_or_empty(1)});
    }
    return out;
}

// The candidate texts of one reply, in order, without repeating the de-fenced text.
std::vector<std::string_view> candidates(std::string_view text, bool with_whole) {
    // For 'Sure: {"a":1}' the first candidate is the whole text, as it has no fence, and the
    // second is '{"a":1}'. The whole text is added last, and only when cutting a fence changed it.
    std::vector<std::string_view> out;
    const std::string_view defenced = strip_fence(text);
    out.push_back(defenced);
    if (auto object = extract_json_object(text); object && *object != defenced)
        out.push_back(*object);
    if (with_whole)
        if (auto whole = trim(text); whole != defenced)
            out.push_back(whole);
    return out;
}

// Trimmed, every '"' at either end removed, trimmed again.
std::string unquoted(std::string_view text) {
    std::string_view s = trim(text);
    while (!s.empty() && s.front() == '"')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '"')
        s.remove_suffix(1);
    return std::string(trim(s));
}

// Compares exactly against lower-case words, so the token must be lower-cased already, as
// word_tokens leaves it.
bool is_stop_word(std::string_view token) {
    return std::find(kStopWords.begin(), kStopWords.end(), token) != kStopWords.end();
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Both directions are needed because cutting an ending can leave either side shorter: "studies" is
// cut to "stud", which begins "study", while "running" is cut to "runn", which begins with "run".
bool starts_with_either(std::string_view a, std::string_view b) {
    return a.starts_with(b) || b.starts_with(a);
}

// Letters outside ASCII are compared as they are. A pair that differs in the case of such a letter
// just gives example_uses_target a second form to try.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

// ---- reasoning blocks, fences, the first object ---------------------------------------------

std::string strip_thinking(std::string_view reply) {
    // s is a view into this copy throughout, so the copy must live as long as the loop runs.
    const std::string valid = utf8::lossy(reply);
    std::string_view s = trim_start(valid);
    // A reply whose opening tag was cut off: everything through the first closing tag goes.
    if (const auto close = s.find(kCloseThink);
        close != std::string_view::npos &&
        s.substr(0, close).find(kOpenThink) == std::string_view::npos)
        s = trim_start(s.substr(close + kCloseThink.size()));
    std::string out;
    while (true) {
        // Cuts one block per turn, with the white space after it: "A <think>x</think> B" puts "A "
        // into out, leaves "B" in s, and the next turn appends that. Without a complete pair in
        // the right order the rest is kept as it stands.
        const auto open = s.find(kOpenThink);
        const auto close = s.find(kCloseThink);
        if (open == std::string_view::npos || close == std::string_view::npos || open > close) {
            out.append(s);
            break;
        }
        out.append(s.substr(0, open));
        s = trim_start(s.substr(close + kCloseThink.size()));
    }
    return std::string(trim(out));
}

std::string_view strip_fence(std::string_view text) {
    std::string_view s = trim(text);
    // The tag is matched in lower case. After "```JSON" only the backticks go and the word stays
    // in front, in which case the object found by extract_json_object is the candidate that can be
    // read.
    if (s.starts_with("```json"))
        s.remove_prefix(7);
    if (s.size() >= kFence.size() && s.starts_with(kFence))
        s.remove_prefix(kFence.size());
    // Tested apart from the opening fence, so a closing fence on its own is removed too.
    if (s.size() >= kFence.size() && s.ends_with(kFence))
        s.remove_suffix(kFence.size());
    return trim(s);
}

std::optional<std::string_view> extract_json_object(std::string_view text) {
    // Starting at the brace also means that quotes in the prose before it cannot upset the string
    // tracking.
    const auto start = text.find('{');
    if (start == std::string_view::npos)
        return std::nullopt;
    int depth = 0;
    // Inside a string, braces are skipped and a backslash shields the next character. In
    // {"a":"}\""} neither the inner brace nor the escaped quote ends anything, and the last brace
    // closes the object.
    bool in_string = false, escaped = false;
    // Every byte that matters is ASCII, which never occurs inside a multi-byte UTF-8 sequence.
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            // At depth 1 this brace closes the object that was opened first, and what follows is
            // ignored: for 'x {"a":{}} y' the depth runs 1, 2, 1 and the result is '{"a":{}}'.
            if (depth == 1)
                return text.substr(start, i - start + 1);
            --depth;
        }
    }
    // A reply cut off in the middle of its object ends here, as the depth never gets back to zero.
    return std::nullopt;
}

// ---- the parsers ------------------------------------------------------------------------------

card::LlmAnswer parse_answer(std::string_view reply) {
    log()->debug("LLM raw response: {}", reply);
    // There is at least one candidate and each failure sets this, so it holds a message whenever
    // the throw below is reached.
    std::string last_error;
    for (auto candidate : candidates(reply, true)) {
        try {
            // The parsed JSON is a temporary that lives until read_answer has returned, and the
            // answer holds its own copies of the texts.
            return read_answer(json_strict::parse(candidate));
        } catch (const std::exception &e) {
            last_error = e.what();
            log()->warn("JSON parse attempt failed: {}\ncandidate: {}", last_error, candidate);
        }
    }
    throw Error(fmt::format("Failed to parse LLM JSON answer: {}", last_error));
}

card::Verdict parse_verdict(std::string_view reply) {
    std::string last_error;
    // Failed attempts are not logged here; the last one survives as the text of the error.
    for (auto candidate : candidates(reply, false)) {
        try {
            return verdict_of(read_verdict(json_strict::parse(candidate)));
        } catch (const std::exception &e) {
            last_error = e.what();
        }
    }
    throw Error(fmt::format("Failed to parse verdict JSON: {}", last_error));
}

std::vector<std::string> parse_examples_only(std::string_view reply, std::string_view target_word,
                                             const std::optional<std::string> &surface_form) {
    // Kept in a local because the candidates are views into it. Cutting the reasoning first also
    // keeps a draft object in it from being taken for the reply.
    const std::string text = strip_thinking(reply);
    for (auto candidate : candidates(text, false)) {
        std::vector<std::string> examples;
        try {
            // The strings are copied out within this one statement, since the JSON and the Shape
            // are both gone at its end.
            examples =
                Shape(json_strict::parse(candidate), {"example_sentences"}).texts_or_empty(0);
        } catch (const std::exception &) {
            continue;
        }
        std::vector<std::string> kept;
        for (const auto &example : examples) {
            std::string clean = unquoted(example);
            if (!clean.empty() && example_uses_target(clean, target_word, surface_form))
                kept.push_back(std::move(clean));
        }
        // A candidate that reads well but has no usable example does not end the search, and the
        // next one still gets its turn.
        if (!kept.empty())
            return kept;
    }
    return {};
}

std::vector<std::string> parse_categories_only(std::string_view reply) {
    for (auto candidate : candidates(reply, false)) {
        try {
            // The first candidate that can be read decides. An object without "categories" gives
            // an empty list, which becomes "general" at once.
            return normalize_categories(
                Shape(json_strict::parse(candidate), {"categories"}).texts_or_empty(0));
        } catch (const std::exception &) {
        }
    }
    return normalize_categories({});
}

std::optional<std::pair<std::string, std::string>> parse_ipa_response(std::string_view reply) {
    const auto object = extract_json_object(reply);
    if (!object)
        return std::nullopt;
    try {
        // Needs a name, because the Shape points into it over several statements.
        const json value = json_strict::parse(*object);
        Shape s(value, {"ipa_us", "ipa_uk"});
        auto us = ipa::normalize(s.text(0));
        auto uk = ipa::normalize(s.text(1));
        // A pair is returned whole or not at all, so one good transcription is dropped along with
        // a bad one.
        if (!us || !uk)
            return std::nullopt;
        return std::pair{std::move(*us), std::move(*uk)};
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::vector<grammar::GrammarReading> parse_grammar_response(std::string_view reply) {
    const std::string text = strip_thinking(reply);
    for (auto candidate : candidates(text, false)) {
        try {
            auto readings =
                grammar::normalize_readings(read_readings(json_strict::parse(candidate)));
            // Normalising may leave nothing of a list that was read without error, and the next
            // candidate is then tried.
            if (!readings.empty())
                return readings;
        } catch (const std::exception &) {
        }
    }
    return {};
}

card::VerdictKind verdict_kind_from_text(std::string_view judgment) {
    // The grade must match as a whole: " Partial " becomes "partial", while "mostly correct" is
    // Incorrect. The repaired copy lives to the end of this statement, long enough for the trimmed
    // view into it.
    const std::string grade = unicode::to_lower(trim(utf8::lossy(judgment)));
    if (grade == "correct")
        return card::VerdictKind::Correct;
    if (grade == "partial")
        return card::VerdictKind::Partial;
    return card::VerdictKind::Incorrect;
}

// Unknown keys are dropped and repeats ignored. For "Food", "general", "food", "law", "money" the
// list is first food, general, law, money, then food, law, money, and at last food, law.
std::vector<std::string> normalize_categories(const std::vector<std::string> &categories) {
    std::vector<std::string> kept;
    for (const auto &entry : categories) {
        std::string key = unicode::to_lower(trim(utf8::lossy(entry)));
        if (std::find(kCategoryKeys.begin(), kCategoryKeys.end(), key) != kCategoryKeys.end() &&
            std::find(kept.begin(), kept.end(), key) == kept.end())
            kept.push_back(std::move(key));
    }
    // This must come before the cut to two: with general, food, law, cutting first would lose law
    // and leave food alone.
    if (kept.size() > 1)
        std::erase(kept, "general");
    if (kept.size() > 2)
        kept.resize(2);
    if (kept.empty())
        kept.emplace_back("general");
    return kept;
}

// ---- the example test -------------------------------------------------------------------------

std::vector<std::string> word_tokens(std::string_view text) {
    std::vector<std::string> out;
    std::string piece;
    // Ends the current piece, if there is one. Quotes around a word go and those within it stay,
    // so "'don't'" gives "don't", and a piece of quotes alone gives nothing. The piece is cleared
    // last, because p is a view into it.
    auto flush = [&] {
        std::string_view p = piece;
        while (!p.empty() && p.front() == '\'')
            p.remove_prefix(1);
        while (!p.empty() && p.back() == '\'')
            p.remove_suffix(1);
        if (!p.empty())
            out.push_back(unicode::to_lower(p));
        piece.clear();
    };
    for (char32_t cp : utf8::code_points(text)) {
        if (cp == U'\'' || unicode::is_alphabetic(cp))
            utf8::append(piece, cp);
        else
            flush();
    }
    // The loop flushes at separators, so a word at the very end of the text is still waiting here.
    flush();
    return out;
}

std::string match_stem(std::string_view token) {
    std::string_view t = token;
    if (auto lemma = lemmatizer::irregular_lemma(token))
        t = *lemma;
    // Taken after the lemma lookup, so the rules below work on the lemma when there is one. It
    // counts bytes, so a letter outside ASCII weighs more than one.
    const std::size_t n = t.size();
    auto drop = [&](std::size_t k) { return std::string(t.substr(0, n - k)); };
    // Longer endings are tried before shorter ones: "meetings" has 8 letters and becomes "meet",
    // where dropping just the "s" would leave "meeting". The minimum lengths keep short words such
    // as "sing" whole.
    if (n >= 8) {
        if (ends_with(t, "ings") || ends_with(t, "edly"))
            return drop(4);
    }
    if (n >= 7) {
        if (ends_with(t, "ing") || ends_with(t, "ied") || ends_with(t, "ies"))
            return drop(3);
    }
    // Here "es" must come before "s", so that "dishes" gives "dish" and not "dishe". "quickly"
    // ends in neither and loses its "ly".
    if (n >= 6) {
        if (ends_with(t, "ed") || ends_with(t, "es"))
            return drop(2);
        if (ends_with(t, "s"))
            return drop(1);
        if (ends_with(t, "ly"))
            return drop(2);
    }
    // At five letters only the "s" goes: "walks" gives "walk". "boxes" gives "boxe", which still
    // matches "box" because that is its beginning.
    if (n == 5 && ends_with(t, "s"))
        return drop(1);
    return std::string(t);
}

bool example_uses_target(std::string_view example, std::string_view target_word,
                         const std::optional<std::string> &surface_form) {
    // Computed once, as the same stems are compared with both forms.
    std::vector<std::string> example_stems;
    for (const auto &token : word_tokens(example))
        example_stems.push_back(match_stem(token));

    std::vector<std::string_view> forms{target_word};
    if (surface_form && !trim(utf8::lossy(*surface_form)).empty() &&
        !equal_ignoring_ascii_case(*surface_form, target_word))
        forms.push_back(*surface_form);

    // One matching form is enough. The words of a form may stand apart and in any order: "look
    // after" is found in "She looked briefly after him".
    for (auto form : forms) {
        const auto tokens = word_tokens(form);
        // A form without letters, such as "42", has no word to look for, so every example counts
        // as using it.
        if (tokens.empty())
            return true;
        std::vector<std::string> stems;
        for (const auto &token : tokens)
            if (!is_stop_word(token))
                stems.push_back(match_stem(token));
        // A target made up of stop words, such as "to be", would leave nothing to compare, and
        // all_of over nothing is true. Its words are therefore all used.
        if (stems.empty())
            for (const auto &token : tokens)
                stems.push_back(match_stem(token));
        const bool found =
            !example_stems.empty() && std::all_of(stems.begin(), stems.end(), [&](const auto &s) {
                return std::any_of(example_stems.begin(), example_stems.end(),
                                   [&](const auto &e) { return starts_with_either(s, e); });
            });
        if (found)
            return true;
    }
    return false;
}

bool examples_need_repair(const std::vector<std::string> &examples, std::string_view target_word,
                          const std::optional<std::string> &surface_form) {
    // The same test that parse_examples_only filters with, so the examples it kept pass here when
    // the target and the surface form are the same.
    return std::any_of(examples.begin(), examples.end(), [&](const std::string &e) {
        return !example_uses_target(e, target_word, surface_form);
    });
}

std::pair<bool, bool> columns_to_fill(const std::optional<std::string> &ipa_us,
                                      const std::optional<std::string> &ipa_uk) {
    // A column of white space alone counts as missing, just like one without a value.
    auto missing = [](const std::optional<std::string> &v) {
        return !v || trim(utf8::lossy(*v)).empty();
    };
    return {missing(ipa_us), missing(ipa_uk)};
}

} // namespace lumora::vocabulary::prompt
