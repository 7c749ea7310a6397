/*
 * Clears away card drafts that were left pending: sweep_drafts picks their ids from sentence_cards
 * by age and hands each to remove_draft, which deletes the draft's files and then its row. The row
 * goes last because the sweep finds its work through the rows, so a run cut short between the two
 * steps is picked up by a later one. File errors met while scanning and deleting are swallowed,
 * while database errors reach the caller.
 */
#include "cards/sentence_srs/drafts.hpp"

#include <set>
#include <string>
#include <system_error>

#include "base/data_files.hpp"
#include "cards/sentence_srs/card.hpp"
#include "db/sqlite.hpp"

namespace lumora::sentence_srs {
namespace fs = std::filesystem;

namespace {

// Whether `name` is one the mining gives the files of draft `id`.
bool named_after(std::string_view name, std::string_view id) {
    // For id "a1", the names "a1.mp3" and "a1_7.mp3" match, while "a12.mp3" leaves "2.mp3" after
    // the prefix and is refused.
    if (!name.starts_with(id))
        return false;
    name.remove_prefix(id.size());
    return name == ".mp3" || name == ".jpg" || (name.starts_with('_') && name.ends_with(".mp3"));
}

// The files the other cards name, as paths.
std::set<std::string> named_by_cards(const db::Database &db, std::string_view draft_id) {
    std::set<std::string> out;
    auto conn = db.locked_conn();
    auto st = conn->prepare("SELECT clip_audio_path, clip_image_path, context_audio_path FROM "
                            "sentence_cards WHERE card_id != ?1");
    st.bind_all(draft_id);
    while (st.step())
        for (int col = 0; col < 3; ++col)
            if (auto path = data_files::resolved(st.get_optional_text(col)))
                out.insert(fs::path(*path).lexically_normal().string());
    return out;
}

} // namespace

std::vector<fs::path> remove_draft(const db::Database &db, const fs::path &mines,
                                   std::string_view draft_id) {
    std::vector<fs::path> removed;
    // An id that could name another place is never turned into a file name.
    if (draft_id.empty() || draft_id.find('/') != std::string_view::npos || draft_id == "." ||
        draft_id == "..")
        return removed;
    const auto kept = named_by_cards(db, draft_id);
    std::error_code ec;
    // A missing folder sets ec, so the loop body does not run and the row below is still deleted.
    for (fs::directory_iterator it(mines, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path &p = it->path();
        std::error_code sec;
        // Both sides of the lookup are in lexically normal form, since the set compares plain
        // strings.
        if (!named_after(p.filename().native(), draft_id) || !it->is_regular_file(sec) ||
            kept.count(p.lexically_normal().string()) != 0)
            continue;
        if (fs::remove(p, sec) && !sec)
            removed.push_back(p);
    }
    // The status test keeps the row of a card that is no longer pending.
    db.locked_conn()->execute("DELETE FROM sentence_cards WHERE card_id = ?1 AND status = ?2",
                              draft_id, kStatusPending);
    return removed;
}

std::vector<fs::path> sweep_drafts(const db::Database &db, const fs::path &mines,
                                   std::int64_t before_ms) {
    std::vector<std::string> drafts;
    {
        // conn lives in this block so that it is released before remove_draft asks for the
        // connection itself.
        auto conn = db.locked_conn();
        auto st = conn->prepare(
            "SELECT card_id FROM sentence_cards WHERE status = ?1 AND created_at < ?2");
        st.bind_all(kStatusPending, before_ms);
        while (st.step())
            drafts.push_back(st.get_text(0));
    }
    std::vector<fs::path> removed;
    for (const auto &id : drafts)
        for (auto &p : remove_draft(db, mines, id))
            removed.push_back(std::move(p));
    return removed;
}

} // namespace lumora::sentence_srs
