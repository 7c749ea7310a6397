/*
 * Cuts long tool results for the conversation and keeps their text in memory for later reading. A
 * result passes through cap, which parks it as code points under the next r-number and notes which
 * call produced it. From then on stub_for_call turns a call id into a notice naming that r-number,
 * and read turns the r-number into a window of text or, through search, a list of matching lines.
 * Offsets and limits count code points throughout, so a cut cannot split the bytes of a character.
 */
#include "coach/tool_overflow.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace lumora::tool_overflow {

namespace {

// One byte per character is the least the text can need, exact for ASCII; for other text the
// string grows while it is filled.
std::string encode(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars)
        utf8::append(out, c);
    return out;
}

} // namespace

std::string OverflowStore::cap(std::string_view tool, std::string_view call_id, std::string result,
                               std::size_t limit) {
    std::u32string chars = utf8::code_points(result);
    const std::size_t total = chars.size();
    // The threshold is tested before the limit: a 400-character result with a limit of 100 comes
    // back whole and gets no id.
    if (total <= kParkThreshold)
        return result;
    ++parked_count_;
    const std::string id = "r" + std::to_string(parked_count_);
    // The full length stays in total, because the notices still report it after the text itself
    // has been shortened to kKeptMax.
    const bool truncated = total > kKeptMax;
    if (truncated)
        chars.resize(kKeptMax);
    std::string head;
    if (limit < total)
        head = encode(std::u32string_view(chars).substr(0, limit));
    parked_.insert_or_assign(
        id, Parked{std::string(tool), std::move(chars), std::min(total, limit), total, truncated});
    // Calls without an id would share one key and overwrite each other, so their results are
    // parked but can have no stub.
    if (!call_id.empty())
        by_call_.insert_or_assign(std::string(call_id), id);
    // A result that fits, say 3000 characters under a limit of 4000, comes back uncut although it
    // was parked, so a stub can replace its message later.
    if (limit >= total)
        return result;
    const std::string extra =
        truncated ? fmt::format(" Only the first {} characters were kept, so the very end of this "
                                "result is not retrievable.",
                                kKeptMax)
                  : std::string();
    return fmt::format("{}\n[Cut at {} of {} characters. The remaining {} are held as result id "
                       "\"{}\" — call read_tool_result with id \"{}\" to read on, or pass "
                       "`contains` to search it.{}]",
                       head, limit, total, total - limit, id, id, extra);
}

std::optional<std::string> OverflowStore::stub_for_call(std::string_view call_id) const {
    const auto mapped = by_call_.find(std::string(call_id));
    if (mapped == by_call_.end())
        return std::nullopt;
    const auto it = parked_.find(mapped->second);
    if (it == parked_.end())
        return std::nullopt;
    return fmt::format("[An earlier {} result, {} characters, was moved out of the conversation "
                       "to make room. It is not lost — call read_tool_result with id \"{}\" and "
                       "offset 0 to read it from the start, or pass `contains` to search it.]",
                       it->second.tool, it->second.total, it->first);
}

// An unknown id is the one failure. Reading past the end is answered with ok set and a closing
// note.
OverflowStore::ReadResult OverflowStore::read(std::string_view id,
                                              std::optional<std::uint64_t> offset,
                                              std::optional<std::string_view> contains) const {
    const auto it = parked_.find(std::string(id));
    if (it == parked_.end()) {
        if (parked_.empty())
            return {false, fmt::format("No result with id \"{}\" — nothing has been parked in "
                                       "this turn, so there is nothing to read. Ids only appear "
                                       "in a tool result that says it was cut.",
                                       id)};
        std::vector<std::string> listed;
        for (const auto &[key, p] : parked_)
            listed.push_back(fmt::format("\"{}\" (from {})", key, p.tool));
        return {false, fmt::format("No result with id \"{}\". Parked in this turn: {}. Ids are "
                                   "valid only within the current turn.",
                                   id, fmt::join(listed, ", "))};
    }
    const Parked &p = it->second;
    // A search takes precedence over the offset, which is then ignored; an empty contains counts
    // as not given.
    if (contains && !contains->empty())
        return {true, search(id, p, *contains)};
    const std::size_t kept = p.kept.size();
    // With 9000 characters parked and 2000 shown, a read without an offset covers 2000 to 8000,
    // and its notice names offset 8000 for the last 1000. A result that was shown whole starts at
    // its own end and gets the closing note below.
    const std::size_t start = offset ? static_cast<std::size_t>(*offset) : p.shown;
    if (start >= kept) {
        if (p.truncated)
            return {true, fmt::format("[Result \"{}\" has no more retrievable text: it was {} "
                                      "characters and only the first {} were kept.]",
                                      id, p.total, kept)};
        return {true, fmt::format("[End of result \"{}\" — all {} characters have been read.]", id,
                                  p.total)};
    }
    // start is below kept here, so neither this sum nor the length end - start can wrap around.
    const std::size_t end = std::min(kept, start + kReadWindow);
    std::string out =
        fmt::format("[Result \"{}\", characters {}–{} of {}.]\n", id, start, end, p.total);
    out += encode(std::u32string_view(p.kept).substr(start, end - start));
    if (end < kept)
        out += fmt::format("\n[{} characters left — call read_tool_result with id \"{}\" and "
                           "offset {}.]",
                           kept - end, id, end);
    else if (p.truncated)
        out += fmt::format("\n[End of what was kept. The result was {} characters; everything "
                           "past {} was dropped and cannot be retrieved.]",
                           p.total, kept);
    else
        out += fmt::format("\n[End of result \"{}\".]", id);
    return {true, out};
}

std::string search(std::string_view id, const Parked &parked, std::string_view contains) {
    const std::string text = encode(parked.kept);
    const std::string needle = unicode::to_lower(contains);
    std::vector<std::string> matches;
    std::size_t count = 0;
    std::size_t number = 0;
    for (auto line : utf8::lines(text)) {
        ++number;
        // Both sides are lower-cased for the comparison, while the listed line keeps its own case.
        // Line numbers start at 1.
        if (unicode::to_lower(line).find(needle) == std::string::npos)
            continue;
        // Counting goes on after the listing is full: 75 matches give 60 listed lines and a note
        // about 15 more.
        ++count;
        if (matches.size() < kSearchListing)
            matches.push_back(fmt::format("{}: {}", number, utf8::trim(line)));
    }
    if (count == 0)
        return fmt::format("[Result \"{}\": no line contains \"{}\". It is {} characters long — "
                           "read it with an offset instead if the wording might differ.]",
                           id, contains, parked.total);
    const std::string more =
        count > kSearchListing
            ? fmt::format(" Showing the first {}; {} further matches are not listed.",
                          kSearchListing, count - kSearchListing)
            : std::string();
    return fmt::format("[Result \"{}\": {} lines contain \"{}\".{}]\n{}", id, count, contains, more,
                       fmt::join(matches, "\n"));
}

} // namespace lumora::tool_overflow
