/*
 * Connects the conversation commands to the database and decodes the compact arrays they receive.
 * Each command is a thin call to the store inside record_step. Cursors and messages arrive as
 * positional JSON arrays, so the Decode specialisations check the length first and then read each
 * element by its place. The table at the end binds command names and argument names to the
 * functions.
 */
#include "commands/progress/conversations.hpp"

#include "commands/records.hpp"
#include "commands/table.hpp"

namespace lumora::commands {

namespace conversations {

using db::conversations::ChatMessage;
using db::conversations::ConvoCursor;
using db::conversations::ConvoListRow;

std::vector<ConvoListRow> convo_list_page(AppState &state, const std::optional<ConvoCursor> &cursor,
                                          std::int64_t limit) {
    return record_step([&] { return db::list_conversations_page(state.db, cursor, limit); });
}

std::vector<ChatMessage> convo_get_messages(AppState &state, const std::string &conv_id) {
    return record_step([&] { return db::get_conversation_messages(state.db, conv_id); });
}

void convo_upsert(AppState &state, const std::string &id, const std::string &title,
                  std::int64_t created_at, std::int64_t updated_at, bool pinned,
                  const std::optional<std::string> &summary,
                  const std::vector<ChatMessage> &messages) {
    record_step([&] {
        db::upsert_conversation(state.db, id, title, created_at, updated_at, pinned, summary,
                                messages);
    });
}

void convo_delete(AppState &state, const std::string &id) {
    record_step([&] { db::delete_conversation(state.db, id); });
}

std::vector<ConvoListRow> convo_search(AppState &state, const std::string &query,
                                       std::int64_t limit) {
    return record_step([&] { return db::search_conversations(state.db, query, limit); });
}

} // namespace conversations

namespace {

// Must run before elements are read by index, because indexing a const JSON array past its end is
// undefined. The array test comes first since size() also answers for other kinds: an object gives
// its member count and a string gives 1. A cursor of two elements fails with "invalid length 2,
// expected a tuple of size 3".
void require_length(const nlohmann::json &v, std::size_t n, const char *what) {
    if (!v.is_array())
        mismatch(v, what);
    if (v.size() != n)
        throw DecodeError("invalid length " + std::to_string(v.size()) + ", expected " + what);
}

} // namespace

db::conversations::ConvoCursor
Decode<db::conversations::ConvoCursor>::from(const nlohmann::json &v) {
    require_length(v, 3, "a tuple of size 3");
    // Braced initialisers are evaluated left to right, so when several elements are wrong the
    // first one is reported.
    return {Decode<bool>::from(v[0]), Decode<std::int64_t>::from(v[1]),
            Decode<std::string>::from(v[2])};
}

db::conversations::ChatMessage
Decode<db::conversations::ChatMessage>::from(const nlohmann::json &v) {
    require_length(v, 6, "a tuple of size 6");
    // The last two elements are optional in value but not in place: an array of four is refused by
    // the length check above. The order here must match both the sender's array and the member
    // order of ChatMessage.
    return {Decode<std::string>::from(v[0]),
            Decode<std::string>::from(v[1]),
            Decode<std::string>::from(v[2]),
            Decode<std::int64_t>::from(v[3]),
            Decode<std::optional<std::string>>::from(v[4]),
            Decode<std::optional<std::string>>::from(v[5])};
}

std::vector<CommandSpec> conversations_commands() {
    using namespace conversations;
    // Argument names are listed in the order of the C++ parameters, with "convId" standing for
    // conv_id and "createdAt" for created_at. Swapping two names of the same type, such as
    // "createdAt" and "updatedAt", would still compile but exchange their values.
    return {
        {"convo_list_page", Async, FailureType::CommandError,
         handler(&convo_list_page, {"state", "cursor", "limit"})},
        {"convo_get_messages", Async, FailureType::CommandError,
         handler(&convo_get_messages, {"state", "convId"})},
        {"convo_upsert", Async, FailureType::CommandError,
         handler(&convo_upsert, {"state", "id", "title", "createdAt", "updatedAt", "pinned",
                                 "summary", "messages"})},
        {"convo_delete", Async, FailureType::CommandError, handler(&convo_delete, {"state", "id"})},
        {"convo_search", Async, FailureType::CommandError,
         handler(&convo_search, {"state", "query", "limit"})},
    };
}

} // namespace lumora::commands
