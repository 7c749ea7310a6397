/*
 * Keeps the notes of one kind together as a JSON object in a single settings row, each entry
 * holding its owner process and its item. Adding, ending and collecting notes all go through one
 * read, change and write cycle inside a transaction. Note ties an entry to a scope: its
 * constructor adds the entry and its destructor removes it unless it was kept.
 */
#include "db/unfinished.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "platform/process_identity.hpp"

namespace lumora::db::unfinished {
namespace {

// Kind "transcription" is stored under "unfinished:transcription".
std::string setting_key(std::string_view kind) { return fmt::format("unfinished:{}", kind); }

nlohmann::json read_notes(Connection &conn, const std::string &key) {
    auto st = conn.prepare("SELECT value FROM app_settings WHERE key = ?1");
    st.bind(1, key);
    if (!st.step())
        return nlohmann::json::object();
    // Text that doesn't parse to an object counts as no notes, and the next write replaces it.
    auto notes = nlohmann::json::parse(st.get_text(0), nullptr, false);
    return notes.is_object() ? notes : nlohmann::json::object();
}

void write_notes(Connection &conn, const std::string &key, const nlohmann::json &notes) {
    // Ending the last note removes the row, so no empty object stays behind.
    if (notes.empty()) {
        conn.execute("DELETE FROM app_settings WHERE key = ?1", key);
        return;
    }
    conn.execute("INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 key, notes.dump());
}

// Reads, changes and writes back the notes of `kind` in one transaction.
template <typename F> auto change(const Database &db, std::string_view kind, F &&op) {
    const std::string key = setting_key(kind);
    auto conn = db.locked_conn();
    // The write lock is taken before the read, so another process can't change the row between the
    // read and the write and have its note overwritten. If `op` or the write throws, `tx` rolls
    // back, being destroyed before `conn`.
    Transaction tx(*conn);
    auto notes = read_notes(*conn, key);
    auto out = op(notes);
    write_notes(*conn, key, notes);
    tx.commit();
    return out;
}

} // namespace

void begin(const Database &db, std::string_view kind, std::string_view key, nlohmann::json item) {
    change(db, kind, [&](nlohmann::json &notes) {
        notes[std::string(key)] = {{"owner", process_identity::self()}, {"item", std::move(item)}};
        // `change` stores the result of `op`, so the lambda has to return something.
        return 0;
    });
}

void end(const Database &db, std::string_view kind, std::string_view key) noexcept {
    try {
        change(db, kind, [&](nlohmann::json &notes) { return notes.erase(std::string(key)); });
    } catch (const std::exception &e) {
        logging::logger("lumora")->warn("{} {} not marked as ended: {}", kind, key, e.what());
    }
}

std::vector<nlohmann::json> take_cut_off(const Database &db, std::string_view kind) {
    return change(db, kind, [](nlohmann::json &notes) {
        std::vector<nlohmann::json> out;
        for (auto it = notes.begin(); it != notes.end();) {
            const auto owner = it->is_object() ? it->value("owner", std::string()) : std::string();
            // A note whose owner still runs stays in place, since its work may be going on.
            if (process_identity::alive(owner)) {
                ++it;
                continue;
            }
            // An entry without an item is removed too, but not reported.
            if (it->is_object() && it->contains("item"))
                out.push_back((*it)["item"]);
            it = notes.erase(it);
        }
        return out;
    });
}

Note::Note(const Database &db, std::string_view kind, std::string key, nlohmann::json item)
    : db_(db), kind_(kind), key_(std::move(key)) {
    try {
        begin(db_, kind_, key_, std::move(item));
        noted_ = true;
    } catch (const std::exception &e) {
        // The work goes on; only the next start's word on it is lost.
        logging::logger("lumora")->warn("{} {} not noted: {}", kind_, key_, e.what());
    }
}

Note::~Note() {
    // When `begin` failed, an entry under this key would be an earlier one, so it is left alone.
    if (noted_ && !kept_)
        end(db_, kind_, key_);
}

} // namespace lumora::db::unfinished
