#pragma once
// The files the learner chose in system file dialogs. Commands that read or open a path the
// interface names accept only these, so a page cannot make the backend read arbitrary files.
// Paths are compared in canonical form, so a link or ".." spelling of a chosen file still counts.
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/outside_files.hpp"

namespace lumora::picked_files {

inline constexpr std::uint64_t kMaxPickedTextBytes = outside_files::kMaxTextBytes;

class PickedFiles {
  public:
    // Records the canonical form; a path that cannot be made canonical (not there yet) is skipped.
    void remember(const std::string &path);
    bool is_picked(const std::string &path) const;

    // A location chosen in a save dialog, which usually does not exist yet: recorded as the
    // canonical form of its folder joined with its file name. Commands that write where the
    // interface says write only to such locations.
    void remember_save_target(const std::string &path);
    bool is_save_target(const std::string &path) const;

  private:
    mutable std::mutex mu_;
    std::set<std::string> paths_;
    std::set<std::string> save_targets_;
};

using Decoder = std::function<std::string(std::string_view bytes)>;

// The text of a picked file of at most 16 MiB, through `decode`. Throws lumora::Error with the
// message for the interface.
std::string read_picked_text(const PickedFiles &picked, const std::string &path,
                             const Decoder &decode);

} // namespace lumora::picked_files
