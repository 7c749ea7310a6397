#include "base/unicode.hpp"

#include <limits>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/rbbi.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace lumora::unicode {

namespace {
// ICU measures text in 32-bit offsets.
void check_length(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw Error("text too long for Unicode processing");
}
} // namespace

bool is_alphabetic(char32_t cp) { return u_isUAlphabetic(static_cast<UChar32>(cp)); }

bool is_numeric(char32_t cp) {
    return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_N_MASK) != 0;
}

bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

bool is_upper(char32_t cp) { return u_isUUppercase(static_cast<UChar32>(cp)); }

bool is_lower(char32_t cp) { return u_isULowercase(static_cast<UChar32>(cp)); }

char32_t plain_lower(char32_t cp) {
    auto c = static_cast<UChar32>(cp);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString decomposed;
    if (U_SUCCESS(status) && nfd->getDecomposition(c, decomposed) && decomposed.length() > 0)
        c = decomposed.char32At(0);
    return static_cast<char32_t>(u_tolower(c));
}

std::string to_lower(std::string_view text) {
    check_length(text);
    // Of ASCII only A-Z have a lower-case mapping, so ASCII text needs no case map.
    if (utf8::is_ascii(text))
        return utf8::ascii_lower(text);
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode err = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                              sink, nullptr, err);
    if (U_FAILURE(err))
        throw Error(std::string("lower-casing failed: ") + u_errorName(err));
    return out;
}

namespace {

// Building a word iterator loads its rules; each thread keeps one.
icu::BreakIterator &word_iterator() {
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode err = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), err));
        if (U_FAILURE(err) || !made)
            throw Error(std::string("word boundaries unavailable: ") + u_errorName(err));
        return made;
    }();
    return *it;
}

// ICU's own word rules with the two dictionary hooks taken out: the variable "$dictionary" (the
// characters handed to a dictionary) and the rule that first joins runs of kana and ideographs for
// it. What remains breaks as the annex's default rules do. Should a later ICU spell either hook
// differently, the text stays unchanged and its word iterator is used as it is.
std::unique_ptr<icu::BreakIterator> build_default_word_iterator() {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> base(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), err));
    if (U_FAILURE(err) || !base)
        throw Error(std::string("word boundaries unavailable: ") + u_errorName(err));
    auto *rules_based = dynamic_cast<icu::RuleBasedBreakIterator *>(base.get());
    if (!rules_based)
        return base;
    std::string rules;
    rules_based->getRules().toUTF8String(rules);
    bool changed = false;
    for (std::string_view hook :
         {"$dictionary=[$ComplexContext$dictionaryCJK];", "$KanaKanji$KanaKanji{400};"}) {
        if (auto at = rules.find(hook); at != std::string::npos) {
            rules.erase(at, hook.size());
            changed = true;
        }
    }
    if (!changed)
        return base;
    UParseError parse{};
    err = U_ZERO_ERROR;
    auto made = std::make_unique<icu::RuleBasedBreakIterator>(icu::UnicodeString::fromUTF8(rules),
                                                              parse, err);
    if (U_FAILURE(err))
        return base;
    return made;
}

icu::BreakIterator &default_word_iterator() {
    // Compiling the rules takes a while: once per process, then a copy per thread.
    static const std::unique_ptr<icu::BreakIterator> compiled = build_default_word_iterator();
    thread_local std::unique_ptr<icu::BreakIterator> it(compiled->clone());
    if (!it)
        throw Error("word boundaries unavailable: out of memory");
    return *it;
}

std::vector<std::string_view> segments_with(icu::BreakIterator &it, std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty())
        return out;
    check_length(text);
    UErrorCode err = U_ZERO_ERROR;
    // Native indexes of a UTF-8 UText are byte offsets into `text`.
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &err),
        &utext_close);
    if (U_FAILURE(err))
        throw Error(std::string("word boundaries failed: ") + u_errorName(err));
    it.setText(ut.get(), err);
    if (U_FAILURE(err))
        throw Error(std::string("word boundaries failed: ") + u_errorName(err));
    std::int32_t start = it.first();
    for (std::int32_t end = it.next(); end != icu::BreakIterator::DONE; end = it.next()) {
        out.push_back(
            text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        start = end;
    }
    // The iterator keeps a pointer to the UText, which is about to close.
    UErrorCode reset = U_ZERO_ERROR;
    UText *empty = utext_openUTF8(nullptr, "", 0, &reset);
    it.setText(empty, reset);
    utext_close(empty);
    return out;
}

} // namespace

std::vector<std::string_view> word_segments(std::string_view text) {
    return segments_with(word_iterator(), text);
}

std::vector<std::string_view> default_word_segments(std::string_view text) {
    return segments_with(default_word_iterator(), text);
}

} // namespace lumora::unicode
