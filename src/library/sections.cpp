/*
 * Lists a video's titled start points and replaces them as a whole set. A replacement is checked,
 * trimmed and sorted in memory first; only then are the old rows deleted and the new ones inserted
 * in one transaction. The result is read back through list_video_sections, so callers get the
 * stored rows with their new ids.
 */
#include "library/sections.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"

namespace lumora::db {
namespace sections {

// ordered_json keeps keys in the order they are set here.
void to_json(nlohmann::ordered_json &j, const VideoSection &v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    j["videoId"] = v.video_id;
    j["startMs"] = v.start_ms;
    j["title"] = v.title;
}

// Reuses the ordered form to keep one list of keys. Plain nlohmann::json sorts its keys, so here
// they come out as id, startMs, title, videoId.
void to_json(nlohmann::json &j, const VideoSection &v) {
    nlohmann::ordered_json o;
    to_json(o, v);
    j = nlohmann::json(o);
}

} // namespace sections

std::vector<sections::VideoSection> list_video_sections(const Database &db, std::int64_t video_id) {
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT id, video_id, start_ms, title FROM video_sections "
                            "WHERE video_id = ?1 ORDER BY start_ms ASC");
    st.bind_all(video_id);
    std::vector<sections::VideoSection> out;
    while (st.step())
        out.push_back({st.get_int(0), st.get_int(1), st.get_int(2), st.get_text(3)});
    return out;
}

std::vector<sections::VideoSection>
replace_video_sections(const Database &db, std::int64_t video_id,
                       const std::vector<sections::SectionInput> &items) {
    // Every check runs before a connection is taken, so refused input leaves the stored sections
    // untouched.
    std::vector<sections::SectionInput> kept;
    kept.reserve(items.size());
    for (const auto &item : items) {
        if (item.start_ms < 0)
            throw Error(fmt::format("section start must not be negative: {}", item.start_ms));
        std::string title(utf8::trim(item.title));
        if (title.empty())
            throw Error(fmt::format("section title must not be blank (start {}ms)", item.start_ms));
        kept.push_back({item.start_ms, std::move(title)});
    }
    // Sorting puts equal starts side by side, so comparing neighbours is enough: 5000, 0, 5000
    // becomes 0, 5000, 5000 and is refused. Starting at 1 also lets empty and single-item lists
    // through.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto &a, const auto &b) { return a.start_ms < b.start_ms; });
    for (std::size_t i = 1; i < kept.size(); ++i)
        if (kept[i].start_ms == kept[i - 1].start_ms)
            throw Error(sections::kSharedStart);
    {
        // The block gives this connection back before list_video_sections borrows one of its own.
        auto conn = db.locked_conn();
        Transaction tx(*conn);
        // With an empty list nothing is inserted afterwards, so the call clears the video's
        // sections.
        conn->execute("DELETE FROM video_sections WHERE video_id = ?1", video_id);
        auto st = conn->prepare(
            "INSERT INTO video_sections (video_id, start_ms, title) VALUES (?1, ?2, ?3)");
        for (const auto &s : kept) {
            st.bind_all(video_id, s.start_ms, s.title);
            st.run();
            st.reset();
        }
        tx.commit();
    }
    return list_video_sections(db, video_id);
}

} // namespace lumora::db
