/*
 * Stores chat conversations and their messages in SQLite and reads them back as list pages, search
 * hits or one conversation's messages. Listing and searching share one select, one sort order and
 * one row mapper, so the select's column order and the mapper's indexes must change together. Each
 * operation does its database work inside a callback given to `with_conn`. The two writers also
 * open a transaction there and commit as their last step, so header and messages change together.
 */
#include "progress/conversations.hpp"

#include <unordered_map>

#include "base/utf8.hpp"

namespace lumora::db {

namespace conversations {

namespace {

// Absent text becomes JSON null instead of being dropped, so a list row keeps all nine keys and a
// message array its six positions.
nlohmann::ordered_json opt_text(const std::optional<std::string> &v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

} // namespace

void to_json(nlohmann::ordered_json &j, const ConvoListRow &v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    j["title"] = v.title;
    j["createdAt"] = v.created_at;
    j["updatedAt"] = v.updated_at;
    j["pinned"] = v.pinned;
    j["summary"] = opt_text(v.summary);
    j["messageCount"] = v.message_count;
    j["lastRole"] = opt_text(v.last_role);
    j["lastContent"] = opt_text(v.last_content);
}

void to_json(nlohmann::ordered_json &j, const ChatMessage &v) {
    j = nlohmann::ordered_json::array(
        {v.id, v.role, v.content, v.ts, opt_text(v.marker), opt_text(v.extra)});
}

// The last role and content are NULL when the conversation has no unmarked message, which is why
// they are read as optional while the count is then a plain 0.
ConvoListRow map_convo_row(const Statement &st) {
    ConvoListRow r;
    r.id = st.get_text(0);
    r.title = st.get_text(1);
    r.created_at = st.get_int(2);
    r.updated_at = st.get_int(3);
    r.pinned = st.get_int(4) != 0;
    r.summary = st.get_optional_text(5);
    r.message_count = st.get_int(6);
    r.last_role = st.get_optional_text(7);
    r.last_content = st.get_optional_text(8);
    return r;
}

// Inside the quotes FTS5 operators such as OR or * lose their meaning. For example, say "hi"
// becomes "say ""hi""", and empty text becomes a bare pair of quotes.
std::string fts_phrase(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"')
            out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

// For example, 50%_a becomes %50\%\_a%. Walking bytes is enough for UTF-8, because the bytes of a
// multi-byte character are never equal to an ASCII one. Empty text gives %%, which matches any
// text that is not NULL.
std::string like_contains_pattern(std::string_view text) {
    std::string out = "%";
    for (char ch : text) {
        // The backslash needs escaping too: a text ending in one would otherwise turn the closing
        // % into a literal character.
        if (ch == '\\' || ch == '%' || ch == '_')
            out += '\\';
        out += ch;
    }
    out += '%';
    return out;
}

} // namespace conversations

namespace {

using conversations::ChatMessage;
using conversations::ConvoListRow;

// The list select: the header columns and the figures of the unmarked messages, served by the
// (conv_id, ts) index; a filter goes between it and kListOrder.
constexpr const char *kListSelect =
    "SELECT c.id, c.title, c.created_at, c.updated_at, c.pinned, c.summary, "
    "(SELECT COUNT(*) FROM chat_messages m WHERE m.conv_id = c.id AND m.marker IS NULL), "
    "(SELECT m.role FROM chat_messages m WHERE m.conv_id = c.id AND m.marker IS NULL "
    "ORDER BY m.ts DESC LIMIT 1), "
    "(SELECT m.content FROM chat_messages m WHERE m.conv_id = c.id AND m.marker IS NULL "
    "ORDER BY m.ts DESC LIMIT 1) "
    "FROM conversations c ";
// The id comes last to break ties, which makes the order total. All three keys descend, so the
// paging query can express "after the cursor" as a single row comparison; changing one direction
// here would break it.
constexpr const char *kListOrder = " ORDER BY c.pinned DESC, c.updated_at DESC, c.id DESC";

std::vector<ConvoListRow> read_rows(Statement &st) {
    std::vector<ConvoListRow> out;
    while (st.step())
        out.push_back(conversations::map_convo_row(st));
    return out;
}

// The id is left out because the caller has already paired the two messages by it. An absent
// marker or extra differs from an empty one.
bool same_fields(const ChatMessage &a, const ChatMessage &b) {
    return a.role == b.role && a.content == b.content && a.ts == b.ts && a.marker == b.marker &&
           a.extra == b.extra;
}

} // namespace

// Pages by position in the sort order, not by offset. The row comparison goes left to right: after
// a cursor of (1, 500, "b") come (1, 500, "a"), (1, 400, "z") and (0, 900, "c"), but not (1, 500,
// "c").
std::vector<ConvoListRow>
list_conversations_page(const Database &db, const std::optional<conversations::ConvoCursor> &cursor,
                        std::int64_t limit) {
    return db.with_conn([&](Connection &c) {
        if (!cursor) {
            auto st = c.prepare(std::string(kListSelect) + kListOrder + " LIMIT ?1");
            st.bind(1, limit);
            return read_rows(st);
        }
        auto st = c.prepare(std::string(kListSelect) +
                            "WHERE (c.pinned, c.updated_at, c.id) < (?1, ?2, ?3)" + kListOrder +
                            " LIMIT ?4");
        st.bind_all(std::int64_t{cursor->pinned ? 1 : 0}, cursor->updated_at, cursor->id, limit);
        return read_rows(st);
    });
}

std::vector<ChatMessage> get_conversation_messages(const Database &db, const std::string &conv_id) {
    return db.with_conn([&](Connection &c) {
        // The columns stand in the field order of ChatMessage, since each row is built by
        // position. An unknown conversation simply yields an empty list.
        auto st = c.prepare("SELECT id, role, content, ts, marker, extra FROM chat_messages "
                            "WHERE conv_id = ?1 ORDER BY ts ASC");
        st.bind(1, conv_id);
        std::vector<ChatMessage> out;
        while (st.step())
            out.push_back({st.get_text(0), st.get_text(1), st.get_text(2), st.get_int(3),
                           st.get_optional_text(4), st.get_optional_text(5)});
        return out;
    });
}

// Works as a diff against what is stored. With a, b and c stored and a unchanged, b edited and d
// new coming in, a is skipped, b updated, d inserted and c deleted. An empty list therefore
// deletes every message of the conversation.
void upsert_conversation(const Database &db, const std::string &id, const std::string &title,
                         std::int64_t created_at, std::int64_t updated_at, bool pinned,
                         const std::optional<std::string> &summary,
                         const std::vector<ChatMessage> &messages) {
    db.with_conn([&](Connection &c) {
        // IMMEDIATE: the write lock is taken up front, so a second save of the same
        // conversation waits for the first and compares against its result.
        Transaction tx(c);
        // An existing row is changed in place; INSERT OR REPLACE would delete and re-create it,
        // losing the stored creation time.
        c.execute("INSERT INTO conversations (id, title, created_at, updated_at, pinned, summary) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
                  "title = excluded.title, updated_at = excluded.updated_at, "
                  "pinned = excluded.pinned, summary = excluded.summary",
                  id, title, created_at, updated_at, std::int64_t{pinned ? 1 : 0}, summary);

        // Starts as all stored messages by id and shrinks as incoming ones are matched; whatever
        // remains at the end is deleted.
        std::unordered_map<std::string, ChatMessage> stored;
        {
            auto st = c.prepare("SELECT id, role, content, ts, marker, extra FROM chat_messages "
                                "WHERE conv_id = ?1");
            st.bind(1, id);
            while (st.step()) {
                ChatMessage m{st.get_text(0), st.get_text(1),          st.get_text(2),
                              st.get_int(3),  st.get_optional_text(4), st.get_optional_text(5)};
                // The key is copied beforehand because the same call moves the message away, id
                // included.
                auto key = m.id;
                stored.emplace(std::move(key), std::move(m));
            }
        }

        // Both statements are prepared once and run many times. SQLite refuses new bindings on a
        // statement that has been stepped and not reset, hence the reset before each use.
        auto insert = c.prepare("INSERT INTO chat_messages (id, conv_id, role, content, ts, "
                                "marker, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        auto update = c.prepare("UPDATE chat_messages SET role = ?1, content = ?2, ts = ?3, "
                                "marker = ?4, extra = ?5 WHERE id = ?6 AND conv_id = ?7");
        for (const auto &m : messages) {
            auto it = stored.find(m.id);
            if (it == stored.end()) {
                // A repeated id, or one of another conversation, fails here on the primary key.
                insert.reset();
                insert.bind_all(m.id, id, m.role, m.content, m.ts, m.marker, m.extra);
                insert.run();
                continue;
            }
            // Compared before the erase, which destroys the stored message that `it` points to.
            // Because of the erase, a second message with the same id is no longer found and takes
            // the insert path.
            const bool unchanged = same_fields(it->second, m);
            stored.erase(it);
            if (unchanged)
                continue;
            update.reset();
            // The two ids come last here, as ?6 and ?7, unlike in the insert.
            update.bind_all(m.role, m.content, m.ts, m.marker, m.extra, m.id, id);
            update.run();
        }

        auto remove = c.prepare("DELETE FROM chat_messages WHERE id = ?1 AND conv_id = ?2");
        // Only stored messages that the incoming list did not mention are left by now.
        for (const auto &[msg_id, m] : stored) {
            remove.reset();
            remove.bind_all(msg_id, id);
            remove.run();
        }
        tx.commit();
    });
}

void delete_conversation(const Database &db, const std::string &id) {
    db.with_conn([&](Connection &c) {
        Transaction tx(c);
        // Messages go before their header, so no message is ever left pointing to a deleted
        // conversation.
        c.execute("DELETE FROM chat_messages WHERE conv_id = ?1", id);
        c.execute("DELETE FROM conversations WHERE id = ?1", id);
        tx.commit();
    });
}

// The pattern, the length test and the phrase all use the trimmed query, so surrounding blanks
// cannot change which branch runs. An empty query takes the LIKE branch and matches every title
// that is not NULL, so it acts as a plain listing up to `limit`.
std::vector<ConvoListRow> search_conversations(const Database &db, std::string_view query,
                                               std::int64_t limit) {
    const std::string_view q = utf8::trim(query);
    const std::string pattern = conversations::like_contains_pattern(q);
    return db.with_conn([&](Connection &c) {
        if (utf8::length(q) < 3) {
            // The trigram index finds nothing for fewer than three characters.
            auto st = c.prepare(std::string(kListSelect) +
                                "WHERE c.title LIKE ?1 ESCAPE '\\' OR EXISTS (SELECT 1 FROM "
                                "chat_messages m WHERE m.conv_id = c.id AND m.content LIKE ?1 "
                                "ESCAPE '\\')" +
                                kListOrder + " LIMIT ?2");
            // The pattern is bound once and serves both the title and the message test, as both
            // refer to ?1.
            st.bind_all(pattern, limit);
            return read_rows(st);
        }
        // MATCH sees only the query as one quoted phrase, never its raw text.
        auto st = c.prepare(std::string(kListSelect) +
                            "WHERE c.title LIKE ?1 ESCAPE '\\' OR c.id IN (SELECT conv_id FROM "
                            "fts_chat_messages WHERE fts_chat_messages MATCH ?2)" +
                            kListOrder + " LIMIT ?3");
        // The index only supplies conversation ids for the IN test, so a conversation with several
        // matching messages still gives one row.
        st.bind_all(pattern, conversations::fts_phrase(q), limit);
        return read_rows(st);
    });
}

} // namespace lumora::db
