#pragma once
// Work under way that has no queue of its own (a transcription, an indexing run, a delivery),
// noted in the settings table while it runs, so that what an exit or a kill cut off is found and
// said at the next start. Each note is a JSON object under a key of its kind, owned by the
// process that wrote it: a later start takes only the notes of processes that no longer run.
//
//   db::unfinished::Note note(db, "transcription", key, {{"videoId", id}});
//   ...                                       // the work, ended by its outcome or its failure
//   // the note ends with `note`, unless note.keep() was called for an exit that cut it off
//
// Safe from any thread and from several processes at once (each change is one transaction).
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"

namespace lumora::db::unfinished {

// Notes `item` under `key` of `kind` as under way in this process (replacing an earlier note of
// the key). Throws the database's failure.
void begin(const Database &db, std::string_view kind, std::string_view key, nlohmann::json item);
// The note is gone: the work ended, whatever its outcome. Never throws (a failure only leaves the
// note to be said once at a later start).
void end(const Database &db, std::string_view kind, std::string_view key) noexcept;
// The notes of `kind` whose processes no longer run, in the order of their keys, removed.
// Throws the database's failure.
std::vector<nlohmann::json> take_cut_off(const Database &db, std::string_view kind);

// Ends the note of `kind` and `key` when it goes, unless the work was cut off (keep()).
class Note {
  public:
    Note(const Database &db, std::string_view kind, std::string key, nlohmann::json item);
    ~Note();
    Note(const Note &) = delete;
    Note &operator=(const Note &) = delete;
    // The work was cut off by the exit: the note stays for the next start.
    void keep() { kept_ = true; }

  private:
    Database db_;
    std::string kind_;
    std::string key_;
    bool noted_ = false;
    bool kept_ = false;
};

} // namespace lumora::db::unfinished
