#pragma once
// Helpers of the command bodies that work on records: the failure of a record operation as a
// CommandError, and strict reading of records nested in command arguments.
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"
#include "base/json_reply.hpp"
#include "commands/error.hpp"
#include "db/sqlite.hpp"
#include "subtitles/tracks.hpp"

namespace lumora::commands {

// Runs a record operation; its failure becomes a CommandError carrying the failure's own text.
template <typename F> auto record_step(F &&f) -> decltype(f()) {
    try {
        return std::forward<F>(f)();
    } catch (const CommandError &) {
        throw;
    } catch (const db::SqliteError &e) {
        throw CommandError::sqlite(e.message());
    } catch (const Error &e) {
        throw CommandError::from(e);
    } catch (const std::system_error &e) {
        throw CommandError::io(e);
    } catch (const std::exception &e) {
        throw CommandError::message(e.what());
    }
}

// Members of a record nested in command arguments: snake_case keys, strict types, unknown keys
// ignored; a missing required key is "missing field `{}`".
template <typename T> T record_field(const nlohmann::json &obj, const char *key) {
    return json_reply::member<T>(obj, key);
}

// A cue nested in command arguments, read as the record its use names.
template <db::tracks::CueUse Use> struct Decode<db::tracks::Cue<Use>> {
    static constexpr bool optional = false;
    static db::tracks::Cue<Use> from(const nlohmann::json &v) {
        try {
            return db::tracks::cue_from_json<Use>(v);
        } catch (const Error &e) {
            throw DecodeError(e.message());
        }
    }
};

} // namespace lumora::commands
