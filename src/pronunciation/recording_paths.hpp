#pragma once
// The learner's recordings folder and the rule that confines reading from it: a path the
// interface sends back is read only when it resolves to a file inside that folder, so it can
// never make the backend read some other file of the user's.
#include <filesystem>
#include <string>

namespace lumora::recording_paths {

// The application-data folder joined with "recordings" (not created here). Throws lumora::Error
// "app data dir: {}" when the data folder cannot be resolved.
std::filesystem::path recordings_root();

// The canonical form of `candidate` when it names an existing entry strictly inside the canonical
// `root` (compared component by component, so "recordings2" is not inside "recordings"). Callers
// open the path answered, never the text given. Throws lumora::Error:
//   "recordings directory is unavailable ({reason}), refusing {candidate}"
//   "cannot read {candidate}: {reason}"
//   "{candidate} is outside the app's recordings directory, so it will not be read."
std::filesystem::path ensure_within(const std::filesystem::path &root,
                                    const std::string &candidate);

} // namespace lumora::recording_paths
