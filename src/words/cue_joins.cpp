#include "words/cue_joins.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <unordered_set>
#include <utility>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "base/word_span.hpp"
#include "words/dict_setup.hpp"
#include "words/lemmatizer.hpp"
#include "words/nlp.hpp"

namespace lumora::vocabulary::cue_joins {

namespace {

std::size_t sequence_length(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// The character starting at byte `at`, and its length.
std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t at) {
    if (at >= text.size())
        return {U'\0', 0};
    const std::size_t n =
        std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
    const std::u32string cps = utf8::code_points(text.substr(at, n));
    return {cps.empty() ? U'\0' : cps.front(), n};
}

// The start of the character that ends just before byte `at` (at > 0).
std::size_t start_before(std::string_view text, std::size_t at) {
    std::size_t s = at - 1;
    while (s > 0 && at - s < 4 && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80)
        --s;
    return s;
}

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// Whether the character before byte `at` is part of a word, an apostrophe counting when a word
// character stands before it.
bool word_before(std::string_view text, std::size_t at) {
    if (at == 0)
        return false;
    const std::size_t s = start_before(text, at);
    const char32_t c = char_at(text, s).first;
    if (word_span::is_word_char(c))
        return true;
    return is_apostrophe(c) && s > 0 &&
           word_span::is_word_char(char_at(text, start_before(text, s)).first);
}

bool word_at(std::string_view text, std::size_t at) {
    const auto [c, n] = char_at(text, at);
    if (word_span::is_word_char(c))
        return true;
    return is_apostrophe(c) && word_span::is_word_char(char_at(text, at + n).first);
}

// The endings an apostrophe joins to a word ("I'm", "we're", "it's", "don't").
bool is_clitic(std::string_view ending) {
    static constexpr std::array<std::string_view, 7> kEndings{"s", "m", "t", "re", "ve", "ll", "d"};
    return std::find(kEndings.begin(), kEndings.end(), ending) != kEndings.end();
}

// Whether a piece of a cue is a word: a word of the dictionary, or one with a contraction's
// ending ("I'm"; "don't" by "do").
bool is_piece_word(std::string_view piece, const IsWord &is_word) {
    const std::string lower = unicode::to_lower(piece);
    std::string_view w = lower;
    std::size_t cut = w.find('\'');
    std::size_t width = 1;
    if (const auto curly = w.find("\u2019"); curly < cut)
        cut = curly, width = 3;
    if (cut == std::string_view::npos)
        return is_word(w);
    const std::string_view before = w.substr(0, cut), after = w.substr(cut + width);
    if (!is_clitic(after) || before.empty())
        return false;
    return is_word(before) || (after == "t" && before.size() > 1 && before.back() == 'n' &&
                               is_word(before.substr(0, before.size() - 1)));
}

// The words of the frequency table used at least once in a million words (Zipf 3 and above),
// read once from the list built into the program.
const std::unordered_set<std::string_view> &common_words() {
    static const std::unordered_set<std::string_view> words = [] {
        std::unordered_set<std::string_view> out;
        const std::string_view list = dict_setup::embedded_zipf_list();
        bool header = true;
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t end = std::min(list.find('\n', at), list.size());
            const std::string_view line = list.substr(at, end - at);
            at = end + 1;
            if (std::exchange(header, false))
                continue;
            const std::size_t tab = line.find('\t');
            if (tab == std::string_view::npos)
                continue;
            float zipf = 0;
            const std::string_view value = line.substr(tab + 1);
            std::from_chars(value.data(), value.data() + value.size(), zipf);
            if (zipf >= 3.0f)
                out.insert(line.substr(0, tab));
        }
        return out;
    }();
    return words;
}

struct Run {
    std::size_t begin = 0, end = 0;
    std::vector<std::size_t> joins; // inside the run, ascending
};

} // namespace

void rule(srt::PlainCue &cue, const IsWord &is_word, const IsWord &is_joined_word) {
    const IsWord joined_word = [&](std::string_view w) {
        return is_word(w) || (is_joined_word && is_joined_word(w));
    };
    const std::string_view text = cue.text;
    // The runs of word characters that hold a join with a word character on either side.
    std::vector<Run> runs;
    for (std::size_t j : cue.joins) {
        if (!word_before(text, j) || !word_at(text, j))
            continue;
        if (!runs.empty() && runs.back().end >= j) {
            runs.back().joins.push_back(j);
            continue;
        }
        Run r;
        r.begin = j;
        while (word_before(text, r.begin))
            r.begin = start_before(text, r.begin);
        r.end = j;
        while (r.end < text.size() && word_at(text, r.end))
            r.end += char_at(text, r.end).second;
        r.joins.push_back(j);
        runs.push_back(std::move(r));
    }
    std::vector<std::size_t> apart;
    for (const auto &r : runs) {
        if (is_piece_word(text.substr(r.begin, r.end - r.begin), joined_word))
            continue;
        std::size_t word_start = r.begin;
        for (std::size_t k = 0; k < r.joins.size(); ++k) {
            const std::size_t at = r.joins[k];
            const std::size_t next = k + 1 < r.joins.size() ? r.joins[k + 1] : r.end;
            if (std::binary_search(cue.syllables.begin(), cue.syllables.end(), at))
                continue;
            const std::string_view before = text.substr(word_start, at - word_start);
            const std::string_view piece = text.substr(at, next - at);
            const std::string_view joined = text.substr(word_start, next - word_start);
            if (is_piece_word(before, is_word) && is_piece_word(piece, is_word) &&
                !is_piece_word(joined, joined_word)) {
                apart.push_back(at);
                word_start = at;
            }
        }
    }
    if (apart.empty())
        return;
    // A space goes in at each offset kept apart; every offset after it moves on by one.
    std::string spaced;
    spaced.reserve(cue.text.size() + apart.size());
    std::size_t from = 0;
    for (std::size_t at : apart) {
        spaced.append(text.substr(from, at - from));
        cue.spaces.push_back(spaced.size());
        spaced += ' ';
        from = at;
    }
    spaced.append(text.substr(from));
    auto moved = [&apart](std::size_t offset) {
        return offset + static_cast<std::size_t>(
                            std::upper_bound(apart.begin(), apart.end(), offset) - apart.begin());
    };
    std::vector<std::size_t> joins;
    for (std::size_t j : cue.joins)
        if (!std::binary_search(apart.begin(), apart.end(), j))
            joins.push_back(moved(j));
    for (auto &s : cue.syllables)
        s = moved(s);
    cue.joins = std::move(joins);
    cue.text = std::move(spaced);
}

void rule_in(std::string_view language, srt::PlainCue &cue) {
    if (language != "en")
        return;
    std::shared_ptr<const nlp::DictSnapshot> snapshot;
    try {
        snapshot = nlp::cached_dict_snapshot();
    } catch (const std::exception &) {
        return; // without the dictionary the words stay joined, as letters alone read them
    }
    const lemmatizer::SensesOf senses = [&snap = *snapshot](std::string_view w) {
        return snap.senses_of(w);
    };
    const IsWord is_word = [&](std::string_view w) {
        if (snapshot->dict_has(w))
            return true;
        const auto reading = lemmatizer::lemmatize(w, senses);
        return reading.lemma != w && snapshot->dict_has(reading.lemma);
    };
    rule(cue, is_word, [](std::string_view w) { return common_words().contains(w); });
}

void register_ruling() { srt::register_join_ruling(&rule_in); }

} // namespace lumora::vocabulary::cue_joins
