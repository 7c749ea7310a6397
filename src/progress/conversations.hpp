#pragma once
// The coach's chat conversations: headers, their messages, and a search over titles and message
// texts (a trigram full-text index kept in step by the schema's triggers). The interface saves a
// conversation whole; the save writes only the messages that changed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"

namespace lumora::db {
namespace conversations {

// One conversation as lists and searches return it; the figures leave out marked messages.
struct ConvoListRow {
    std::string id;
    std::string title;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    bool pinned = false;
    std::optional<std::string> summary;
    std::int64_t message_count = 0;
    std::optional<std::string> last_role;
    std::optional<std::string> last_content;
    bool operator==(const ConvoListRow &) const = default;
};

// One message: id, role, content, ts, marker, extra (the order it travels in).
struct ChatMessage {
    std::string id;
    std::string role;
    std::string content;
    std::int64_t ts = 0;
    std::optional<std::string> marker;
    std::optional<std::string> extra;
    bool operator==(const ChatMessage &) const = default;
};

// Where the previous page ended: (pinned, updatedAt, id) of its last row.
struct ConvoCursor {
    bool pinned = false;
    std::int64_t updated_at = 0;
    std::string id;
};

// camelCase keys: id, title, createdAt, updatedAt, pinned, summary, messageCount, lastRole,
// lastContent. A message is the array [id, role, content, ts, marker, extra].
void to_json(nlohmann::ordered_json &j, const ConvoListRow &v);
void to_json(nlohmann::ordered_json &j, const ChatMessage &v);

// Reads the list select's columns: c.id, c.title, c.created_at, c.updated_at, c.pinned,
// c.summary, then the count, role and content of the newest unmarked message.
ConvoListRow map_convo_row(const Statement &st);
// The text as one FTS5 phrase: double quotes doubled, the whole enclosed in double quotes.
std::string fts_phrase(std::string_view text);
// "%" + the text with backslash, "%" and "_" escaped by a backslash + "%", for LIKE ... ESCAPE '\'.
std::string like_contains_pattern(std::string_view text);

} // namespace conversations

// At most `limit` conversations (a negative limit places no bound) in list order: pinned first,
// then newest change, then id, all descending; with a cursor only those after it.
std::vector<conversations::ConvoListRow>
list_conversations_page(const Database &db, const std::optional<conversations::ConvoCursor> &cursor,
                        std::int64_t limit);
// Every message of the conversation, markers included, by ts ascending.
std::vector<conversations::ChatMessage> get_conversation_messages(const Database &db,
                                                                  const std::string &conv_id);
// Saves the header (keeping a stored created_at) and brings the stored messages in line with
// `messages`: new ones inserted, changed ones updated, missing ones deleted, unchanged ones left
// alone; all in one transaction, so any failure (a repeated message id, say) saves nothing.
void upsert_conversation(const Database &db, const std::string &id, const std::string &title,
                         std::int64_t created_at, std::int64_t updated_at, bool pinned,
                         const std::optional<std::string> &summary,
                         const std::vector<conversations::ChatMessage> &messages);
// The conversation and its messages; an unknown id deletes nothing and succeeds.
void delete_conversation(const Database &db, const std::string &id);
// Conversations whose title or any message contains the trimmed query: by LIKE for fewer than
// three characters, else titles by LIKE and messages through the trigram index.
std::vector<conversations::ConvoListRow>
search_conversations(const Database &db, std::string_view query, std::int64_t limit);

} // namespace lumora::db
