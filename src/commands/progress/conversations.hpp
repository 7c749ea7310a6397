#pragma once
// The chat-conversation commands over the conversation store (progress/conversations): a page of
// the list, one conversation's messages, the whole-conversation save, deleting and searching.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"
#include "commands/state.hpp"
#include "progress/conversations.hpp"

namespace lumora::commands {

namespace conversations {

std::vector<db::conversations::ConvoListRow>
convo_list_page(AppState &state, const std::optional<db::conversations::ConvoCursor> &cursor,
                std::int64_t limit);
std::vector<db::conversations::ChatMessage> convo_get_messages(AppState &state,
                                                               const std::string &conv_id);
void convo_upsert(AppState &state, const std::string &id, const std::string &title,
                  std::int64_t created_at, std::int64_t updated_at, bool pinned,
                  const std::optional<std::string> &summary,
                  const std::vector<db::conversations::ChatMessage> &messages);
void convo_delete(AppState &state, const std::string &id);
std::vector<db::conversations::ConvoListRow> convo_search(AppState &state, const std::string &query,
                                                          std::int64_t limit);

} // namespace conversations

// The cursor is the array [pinned, updatedAt, id]; a message the array [id, role, content, ts,
// marker, extra].
template <> struct Decode<db::conversations::ConvoCursor> {
    static constexpr bool optional = false;
    static db::conversations::ConvoCursor from(const nlohmann::json &v);
};
template <> struct Decode<db::conversations::ChatMessage> {
    static constexpr bool optional = false;
    static db::conversations::ChatMessage from(const nlohmann::json &v);
};

struct CommandSpec;
// The conversation commands.
std::vector<CommandSpec> conversations_commands();

} // namespace lumora::commands
