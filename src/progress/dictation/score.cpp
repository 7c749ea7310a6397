#include "progress/dictation/score.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "subtitles/cue_markup.hpp"

namespace lumora::dictation {

namespace {

// A contraction and the two words it stands for; keys as tokens are after normalisation.
struct Contraction {
    std::string_view key;
    std::string_view first;
    std::string_view second;
};

constexpr std::array<Contraction, 45> kContractions = {{
    {"i'm", "i", "am"},
    {"you're", "you", "are"},
    {"we're", "we", "are"},
    {"they're", "they", "are"},
    {"he's", "he", "is"},
    {"she's", "she", "is"},
    {"it's", "it", "is"},
    {"that's", "that", "is"},
    {"there's", "there", "is"},
    {"here's", "here", "is"},
    {"what's", "what", "is"},
    {"who's", "who", "is"},
    {"where's", "where", "is"},
    {"how's", "how", "is"},
    {"let's", "let", "us"},
    {"i've", "i", "have"},
    {"you've", "you", "have"},
    {"we've", "we", "have"},
    {"they've", "they", "have"},
    {"would've", "would", "have"},
    {"could've", "could", "have"},
    {"should've", "should", "have"},
    {"i'll", "i", "will"},
    {"you'll", "you", "will"},
    {"he'll", "he", "will"},
    {"she'll", "she", "will"},
    {"it'll", "it", "will"},
    {"we'll", "we", "will"},
    {"they'll", "they", "will"},
    {"don't", "do", "not"},
    {"doesn't", "does", "not"},
    {"didn't", "did", "not"},
    {"isn't", "is", "not"},
    {"aren't", "are", "not"},
    {"wasn't", "was", "not"},
    {"weren't", "were", "not"},
    {"haven't", "have", "not"},
    {"hasn't", "has", "not"},
    {"hadn't", "had", "not"},
    {"won't", "will", "not"},
    {"wouldn't", "would", "not"},
    {"couldn't", "could", "not"},
    {"shouldn't", "should", "not"},
    {"can't", "can", "not"},
    {"mustn't", "must", "not"},
}};

const Contraction *expansion(std::string_view token) {
    for (const auto &c : kContractions)
        if (c.key == token)
            return &c;
    return nullptr;
}

bool is_separator(char32_t c) {
    return utf8::is_white_space(c) || c == U'-' || c == 0x2010 || c == 0x2011 || c == 0x2013 ||
           c == 0x2014;
}

bool is_apostrophe(char32_t c) { return c == U'\'' || c == 0x02BC || c == 0x2018 || c == 0x2019; }

// normalize_word over code points already decoded.
std::string normalize_code_points(std::u32string_view word) {
    std::string kept;
    for (char32_t c : word) {
        if (is_apostrophe(c))
            kept += '\'';
        else if (unicode::is_alphanumeric(c))
            utf8::append(kept, c);
    }
    return kept.empty() ? kept : unicode::to_lower(kept);
}

// The tokens of `text`, stopping once there are more than `limit`.
std::vector<std::string> tokenize_at_most(std::string_view text, std::size_t limit) {
    const std::u32string cps = utf8::code_points(text);
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < cps.size() && out.size() <= limit) {
        while (i < cps.size() && is_separator(cps[i]))
            ++i;
        const std::size_t start = i;
        while (i < cps.size() && !is_separator(cps[i]))
            ++i;
        // Trimming the piece's edges to its first and last letter, number or apostrophe removes
        // only characters that normalisation removes anyway.
        std::string token =
            normalize_code_points(std::u32string_view(cps).substr(start, i - start));
        if (!token.empty())
            out.push_back(std::move(token));
    }
    return out;
}

void check_bound(std::size_t count, const char *which) {
    if (count > kMaxDictationTokens)
        throw Error(fmt::format("{} text too long to score: more than {} words", which,
                                kMaxDictationTokens));
}

std::vector<std::string> bounded_tokens(std::string_view text, const char *which) {
    auto tokens = tokenize_at_most(text, kMaxDictationTokens);
    check_bound(tokens.size(), which);
    return tokens;
}

// A reference word and where a removed tag stood beside or inside it: offsets into the normalised
// word at which the learner may have typed a split ("un<i>believ</i>able" is "unbelievable",
// typed "un believable"), and whether a tag kept apart from the word before stood before it (the
// learner may type "He said<i>no</i>" as "saidno"). A sound annotation ("[Music]", "(laughs)") may
// be typed or left out.
struct ReferenceWord {
    std::string word;
    std::vector<std::size_t> cuts;
    bool joins_previous = false;
    bool optional = false;
};

// The reference's words as tokenize() cuts them, each with its cuts.
std::vector<ReferenceWord> reference_words(const srt::PlainCue &plain) {
    const std::u32string cps = utf8::code_points(plain.text);
    // Each code point's byte offset, the joins as code point indexes and the kept-apart spaces.
    std::vector<std::size_t> byte_at;
    byte_at.reserve(cps.size() + 1);
    for (std::size_t b = 0; b < plain.text.size(); ++b)
        if ((static_cast<unsigned char>(plain.text[b]) & 0xC0) != 0x80)
            byte_at.push_back(b);
    byte_at.resize(cps.size(), plain.text.size());
    byte_at.push_back(plain.text.size());
    auto marks = [&](const std::vector<std::size_t> &offsets) {
        std::vector<bool> at(cps.size() + 1, false);
        std::size_t k = 0;
        for (std::size_t cp = 0; cp <= cps.size() && k < offsets.size(); ++cp) {
            while (k < offsets.size() && offsets[k] < byte_at[cp])
                ++k;
            if (k < offsets.size() && offsets[k] == byte_at[cp])
                at[cp] = true;
        }
        return at;
    };
    const std::vector<bool> join_before = marks(plain.joins);
    const std::vector<bool> kept_apart = marks(plain.spaces);
    const auto annotations = srt::sound_annotations(plain.text);
    auto in_annotation = [&](std::size_t byte) {
        return std::any_of(annotations.begin(), annotations.end(),
                           [byte](const auto &a) { return byte >= a.first && byte < a.second; });
    };

    std::vector<ReferenceWord> out;
    std::size_t i = 0;
    std::size_t previous_end = std::string::npos;
    while (i < cps.size() && out.size() <= kMaxDictationTokens) {
        const std::size_t gap = i;
        while (i < cps.size() && is_separator(cps[i]))
            ++i;
        // The word follows the last one across exactly the one space the ruling put there.
        const bool joins_previous = i == gap + 1 && kept_apart[gap] && previous_end == gap;
        const std::size_t start = i;
        std::vector<std::size_t> piece_starts{start};
        while (i < cps.size() && !is_separator(cps[i])) {
            if (i > start && join_before[i])
                piece_starts.push_back(i);
            ++i;
        }
        const std::u32string_view piece = std::u32string_view(cps).substr(start, i - start);
        ReferenceWord w{
            normalize_code_points(piece), {}, joins_previous, in_annotation(byte_at[start])};
        if (w.word.empty())
            continue;
        // The pieces normalised one by one must spell the word normalised whole (lower-casing a
        // final sigma looks at what follows); where they do not, the word takes no cuts.
        std::string spelled;
        std::vector<std::size_t> cuts;
        for (std::size_t p = 0; p < piece_starts.size(); ++p) {
            const std::size_t end = p + 1 < piece_starts.size() ? piece_starts[p + 1] : i;
            spelled += normalize_code_points(
                std::u32string_view(cps).substr(piece_starts[p], end - piece_starts[p]));
            if (p + 1 < piece_starts.size() && !spelled.empty() &&
                (cuts.empty() || cuts.back() != spelled.size()))
                cuts.push_back(spelled.size());
        }
        if (spelled == w.word) {
            std::erase(cuts, w.word.size());
            w.cuts = std::move(cuts);
        }
        previous_end = i;
        out.push_back(std::move(w));
    }
    check_bound(out.size(), "reference");
    return out;
}

nlohmann::ordered_json optional_text(const std::optional<std::string> &v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

} // namespace

std::string_view status_name(TokenStatus status) {
    switch (status) {
    case TokenStatus::Correct:
        return "correct";
    case TokenStatus::Wrong:
        return "wrong";
    case TokenStatus::Missing:
        return "missing";
    case TokenStatus::Extra:
        return "extra";
    }
    return "correct";
}

void to_json(nlohmann::ordered_json &j, const DictationToken &v) {
    j = nlohmann::ordered_json::object();
    j["ref"] = optional_text(v.ref);
    j["typed"] = optional_text(v.typed);
    j["status"] = status_name(v.status);
}

std::string stored_token_list(const std::vector<DictationToken> &tokens) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &t : tokens) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["ref"] = optional_text(t.ref);
        o["status"] = status_name(t.status);
        o["typed"] = optional_text(t.typed);
        list.push_back(std::move(o));
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["tokens"] = std::move(list);
    return doc.dump();
}

std::vector<std::string> tokenize(std::string_view text) {
    return tokenize_at_most(text, static_cast<std::size_t>(-1) - 1);
}

std::string normalize_word(std::string_view word) {
    return normalize_code_points(utf8::code_points(word));
}

DictationToken correct_as_reference(std::string_view word) {
    return {std::string(word), std::string(word), TokenStatus::Correct};
}

std::vector<DictationToken> score_dictation(std::string_view reference, std::string_view typed,
                                            std::string_view language) {
    // The reference is a cue's or a card's text: its styling tags are not words to type.
    const auto words = reference_words(srt::cue_words(reference, language));
    const auto t = bounded_tokens(typed, "typed");
    std::vector<std::string> r;
    r.reserve(words.size());
    for (const auto &w : words)
        r.push_back(w.word);
    const std::size_t n = r.size(), m = t.size();
    const std::size_t w = m + 1;

    // Tokens compare as byte strings; each distinct one gets a number, so the table compares
    // numbers. A contraction's word that is no token gets none and matches nothing.
    constexpr std::uint32_t kNoToken = std::numeric_limits<std::uint32_t>::max();
    std::unordered_map<std::string_view, std::uint32_t> numbers;
    auto number = [&](std::string_view token) {
        return numbers.try_emplace(token, static_cast<std::uint32_t>(numbers.size())).first->second;
    };
    std::vector<std::uint32_t> rn(n), tn(m);
    for (std::size_t i = 0; i < n; ++i)
        rn[i] = number(r[i]);
    for (std::size_t j = 0; j < m; ++j)
        tn[j] = number(t[j]);
    // Each token's expansion, looked up once.
    struct Pair {
        std::uint32_t first = kNoToken, second = kNoToken;
    };
    auto expanded = [&](std::string_view token) {
        Pair p;
        if (const auto *c = expansion(token)) {
            auto f = numbers.find(c->first), s = numbers.find(c->second);
            if (f != numbers.end() && s != numbers.end())
                p = {f->second, s->second};
        }
        return p;
    };
    std::vector<Pair> er(n), et(m);
    for (std::size_t i = 0; i < n; ++i)
        er[i] = expanded(r[i]);
    for (std::size_t j = 0; j < m; ++j)
        et[j] = expanded(t[j]);
    // Reference word i (from 1) written out as typed words j-1 and j, and the reverse.
    auto ref_typed_in_full = [&](std::size_t i, std::size_t j) {
        return j >= 2 && er[i - 1].first == tn[j - 2] && er[i - 1].second == tn[j - 1];
    };
    auto typed_as_contraction = [&](std::size_t i, std::size_t j) {
        return i >= 2 && et[j - 1].first == rn[i - 2] && et[j - 1].second == rn[i - 1];
    };

    // The typed words' lengths summed: the typed words j-k .. j-1 spell a text as long as
    // ends[j] - ends[j-k], and only one k gives a word's length, so a split is looked for once.
    std::vector<std::size_t> ends(m + 1, 0);
    for (std::size_t j = 0; j < m; ++j)
        ends[j + 1] = ends[j] + t[j].size();
    // Each reference word's cuts as a table over its bytes.
    std::vector<std::vector<bool>> cut_at(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (words[i].cuts.empty())
            continue;
        cut_at[i].assign(r[i].size() + 1, false);
        for (std::size_t c : words[i].cuts)
            cut_at[i][c] = true;
    }
    // The number k >= 2 of typed words ending at j that spell reference word i (from 1) split
    // only where a tag stood inside it, or 0. Work: one search, then at most k comparisons.
    auto split_taken_at = [&](std::size_t i, std::size_t j) -> std::size_t {
        const auto &cuts = cut_at[i - 1];
        const std::string &word = r[i - 1];
        if (cuts.empty() || ends[j] < word.size())
            return 0;
        const auto first = std::lower_bound(ends.begin(), ends.begin() + static_cast<long>(j),
                                            ends[j] - word.size());
        if (*first != ends[j] - word.size())
            return 0;
        const auto s = static_cast<std::size_t>(first - ends.begin());
        if (j - s < 2)
            return 0;
        std::size_t at_cut = 0;
        for (std::size_t q = s; q < j; ++q) {
            if ((q > s && !cuts[at_cut]) || word.compare(at_cut, t[q].size(), t[q]) != 0)
                return 0;
            at_cut += t[q].size();
        }
        return j - s;
    };
    // The number k >= 2 of reference words ending at i (from 1) that typed word j spells run
    // together where tags kept them apart ("said<i>no</i>" typed "saidno"), or 0.
    auto merge_taken_at = [&](std::size_t i, std::size_t j) -> std::size_t {
        if (!words[i - 1].joins_previous)
            return 0;
        const std::string &token = t[j - 1];
        std::size_t end = token.size();
        for (std::size_t q = i; q > 0; --q) {
            const std::string &part = r[q - 1];
            if (part.size() > end || token.compare(end - part.size(), part.size(), part) != 0)
                return 0;
            end -= part.size();
            if (end == 0)
                return i - q + 1 >= 2 ? i - q + 1 : 0;
            if (!words[q - 1].joins_previous)
                return 0;
        }
        return 0;
    };
    auto drop_cost = [&](std::size_t i) -> std::uint32_t { return words[i - 1].optional ? 0 : 1; };

    std::vector<std::uint32_t> d((n + 1) * w);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t & { return d[i * w + j]; };
    at(0, 0) = 0;
    for (std::size_t i = 1; i <= n; ++i)
        at(i, 0) = at(i - 1, 0) + drop_cost(i);
    for (std::size_t j = 0; j <= m; ++j)
        at(0, j) = static_cast<std::uint32_t>(j);
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            std::uint32_t best = at(i - 1, j) + drop_cost(i);
            best = std::min(best, at(i - 1, j - 1) + (rn[i - 1] == tn[j - 1] ? 0u : 1u));
            best = std::min(best, at(i, j - 1) + 1);
            if (ref_typed_in_full(i, j))
                best = std::min(best, at(i - 1, j - 2));
            if (typed_as_contraction(i, j))
                best = std::min(best, at(i - 2, j - 1));
            if (const std::size_t k = split_taken_at(i, j); k > 0)
                best = std::min(best, at(i - 1, j - k));
            if (const std::size_t k = merge_taken_at(i, j); k > 0)
                best = std::min(best, at(i - k, j - 1));
            at(i, j) = best;
        }
    }

    std::vector<DictationToken> out;
    std::size_t i = n, j = m;
    while (i > 0 || j > 0) {
        const std::size_t split = i > 0 && j > 0 ? split_taken_at(i, j) : 0;
        const std::size_t merge = i > 0 && j > 0 ? merge_taken_at(i, j) : 0;
        if (i > 0 && j > 0 && rn[i - 1] == tn[j - 1] && at(i, j) == at(i - 1, j - 1)) {
            out.push_back({r[i - 1], t[j - 1], TokenStatus::Correct});
            --i, --j;
        } else if (split > 0 && at(i, j) == at(i - 1, j - split)) {
            // Each typed piece is a word of the reference typed right (pushed last first).
            for (std::size_t q = j; q > j - split; --q)
                out.push_back(correct_as_reference(t[q - 1]));
            i -= 1, j -= split;
        } else if (merge > 0 && at(i, j) == at(i - merge, j - 1)) {
            // Each reference word the typed one ran together is typed right.
            for (std::size_t q = i; q > i - merge; --q)
                out.push_back(correct_as_reference(r[q - 1]));
            i -= merge, j -= 1;
        } else if (i > 0 && ref_typed_in_full(i, j) && at(i, j) == at(i - 1, j - 2)) {
            out.push_back(correct_as_reference(r[i - 1]));
            i -= 1, j -= 2;
        } else if (j > 0 && typed_as_contraction(i, j) && at(i, j) == at(i - 2, j - 1)) {
            // Pushed last word first: the list is reversed at the end.
            out.push_back(correct_as_reference(r[i - 1]));
            out.push_back(correct_as_reference(r[i - 2]));
            i -= 2, j -= 1;
        } else if (i > 0 && words[i - 1].optional && at(i, j) == at(i - 1, j)) {
            // An annotation left out is no word missing: it is not listed.
            --i;
        } else if (i > 0 && j > 0 && at(i, j) == at(i - 1, j - 1) + 1) {
            out.push_back({r[i - 1], t[j - 1], TokenStatus::Wrong});
            --i, --j;
        } else if (i > 0 && at(i, j) == at(i - 1, j) + 1) {
            out.push_back({r[i - 1], std::nullopt, TokenStatus::Missing});
            --i;
        } else if (j > 0) {
            out.push_back({std::nullopt, t[j - 1], TokenStatus::Extra});
            --j;
        } else {
            // Unreachable with a consistent table (D[i][0] always takes the missing step).
            out.push_back({r[i - 1], std::nullopt, TokenStatus::Missing});
            --i;
        }
    }
    std::reverse(out.begin(), out.end());
    return out;
}

float dictation_accuracy(const std::vector<DictationToken> &tokens) {
    std::size_t with_ref = 0, correct = 0;
    for (const auto &t : tokens) {
        with_ref += t.ref ? 1 : 0;
        correct += t.status == TokenStatus::Correct ? 1 : 0;
    }
    if (with_ref == 0)
        return 0.0f;
    return static_cast<float>(correct) / static_cast<float>(with_ref) * 100.0f;
}

} // namespace lumora::dictation
