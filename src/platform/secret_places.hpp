#pragma once
// The places of the learner's files that hold secrets (keys, password stores, other programs'
// credentials, this program's own folders) or that something runs or reads at its next start
// (shell and session start files, user services, launchers): one list for every guard. The
// sandbox hides the first kind and keeps the second read-only; the coach's file tools ask the
// learner before touching either.
//
//   if (auto place = secret_places::containing(path); place && place->kind == Kind::Secret) ...
//
// The same module keeps what a program run unattended may reach of the learner's files (the
// coach's shell at always-allow, a remembered call or a scheduled run, and plugins' tool
// servers): the folders of the home it sees read-only and the one folder it may write. The
// sandbox mounts exactly these, and the coach's file tools read and write unasked only there, so
// the two cannot drift apart.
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

// The system's own secret files and folders that exist (password hashes, sudo rules, host keys,
// stored network passwords): hidden from every confined program.
std::vector<std::filesystem::path> system_secrets();

// ---- what runs unattended reaches ------------------------------------------------------------

// The coach's shell folders: "lumora_orchestrate" for what runs unattended and
// "lumora_orchestrate_approved" for a command the learner approved by hand.
inline constexpr std::string_view kShellFolder = "lumora_orchestrate";
inline constexpr std::string_view kApprovedShellFolder = "lumora_orchestrate_approved";

// Where a shell folder lies (not created): in the user's runtime folder ($XDG_RUNTIME_DIR) when
// the session has one, else in the temporary folder ($TMPDIR, else /tmp) under the name followed
// by "-{uid}".
std::filesystem::path shell_folder(bool approved);

// The user tool folders below `home` where a program's command is looked up (".local/bin",
// ".cargo/bin", ".nvm/current/bin", fnm's default ...), existing or not.
std::vector<std::filesystem::path> tool_folders(const std::filesystem::path &home);

// How much of the home a program run unattended sees, read-only.
enum class Sight {
    Tools,         // the tool folders and the version managers' roots they lead into
    MediaAndTools, // also the media folders and this program's exports folder
};

// One folder of the home that is seen: `from` (its links resolved) shown at `at` (the place
// below the home, as resolved, where a program looks for it).
struct Seen {
    std::filesystem::path at;
    std::filesystem::path from;
};

// The folders of the home seen unattended, existing ones only: the Videos, Music and Pictures
// folders that $XDG_CONFIG_HOME/user-dirs.dirs names (the English names where it names none),
// this program's exports folder, the tool folders and the roots of the version managers behind
// them. Never the home itself or a folder holding it, a hidden entry of the home taken for a
// media folder, or a folder inside a secret place (the exports folder excepted, which lies
// inside this program's data folder). Bounded by those lists, whatever the home holds.
std::vector<Seen> seen_unattended(Sight sight);

// Whether a program run unattended may read `path` (as written, made absolute against the working
// folder, and with its links resolved): inside the unattended shell folder, inside a folder of
// seen_unattended(MediaAndTools), or outside the home and the private places (/tmp, /dev, /proc,
// the runtime folders), with no entry beginning with a dot below where it is allowed. Secret
// places are for `containing` to judge.
bool unattended_may_read(const std::filesystem::path &path);

// Whether a program run unattended may write `path`: inside the unattended shell folder (whole
// path components, as written and with links resolved), with no entry beginning with a dot below
// it.
bool unattended_may_write(const std::filesystem::path &path);

} // namespace lumora::secret_places
