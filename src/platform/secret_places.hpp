#pragma once
// The places of the learner's files that hold secrets (keys, password stores, other programs'
// credentials, this program's own folders) or that something runs or reads at its next start
// (shell and session start files, user services, launchers): one list for every guard. The
// sandbox hides the first kind and keeps the second read-only; the coach's file tools ask the
// learner before touching either.
//
//   if (auto place = secret_places::containing(path); place && place->kind == Kind::Secret) ...
//
// Every function reads HOME and the XDG variables at each call, so a test's temporary home is
// what they judge; all may be called from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::secret_places {

enum class Kind {
    Secret,  // holds secrets: out of reach
    StartUp, // runs or is read at a later start: kept as it is
};

struct Place {
    std::filesystem::path path;
    Kind kind;
};

// The places for the current home, below it, below both configuration folders ($XDG_CONFIG_HOME
// and ~/.config, when they differ) and both data folders, plus this program's own folders and the
// session's runtime folder, each with the links of its existing part resolved (a link to a place
// stands for the place itself, even one not made yet). Places that do not exist are listed too.
std::vector<Place> places();

// The place `path` is or lies inside, judged on the path as written (made absolute against the
// working folder, "." and ".." taken lexically) and with its links resolved, against each place as
// written and resolved; none for any other path. Touches the file system (to resolve links) only.
std::optional<Place> containing(const std::filesystem::path &path);

// The same places as lower-case texts, for a path or a command's word that is not resolved yet
// ("~" unexpanded, another home): an entry ending in "/" names a folder and matches anywhere in a
// path, any other entry names a file or folder and matches at the end. Names of the home that do
// not begin with a dot (`bin`) are left out, since they are common folder names elsewhere; a few
// entries name places outside any home (the system's password files, another process's
// environment, a repository's hooks).
const std::vector<std::string> &lexical_entries();

// The first lexical entry the lower-case `path` falls under; none when there is none.
std::optional<std::string_view> lexical_entry(std::string_view lower_path);

} // namespace lumora::secret_places
