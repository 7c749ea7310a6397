#pragma once
// Where a shell command sends data or fetches it from: the network destinations its text names
// (addresses, remote hosts, storage buckets, package registries) and whether it uploads, so the
// coach's inspectors can ask the learner first. The patterns are compiled once per process and
// searched in time linear in the command's length.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::egress {

// The public host names that stand for storage buckets and package registries in warnings.
inline constexpr std::string_view kS3BucketHostSuffix = "s3.amazonaws.com";
inline constexpr std::string_view kGcsBucketHostSuffix = "storage.googleapis.com";
inline constexpr std::string_view kNpmRegistryHost = "registry.npmjs.org";
inline constexpr std::string_view kCargoRegistryHost = "crates.io";

struct Destination {
    std::string host;
    // "url", "git_remote", "s3_bucket", "gcs_bucket", "scp_target", "ssh_target" or
    // "package_publish"
    std::string_view kind;
    bool operator==(const Destination &) const = default;
};

enum class Direction { Outbound, Inbound, Undetermined };

// The destinations in the order the passes find them; a host already listed (compared ignoring
// ASCII case) is not added again.
std::vector<Destination> destinations(std::string_view command);
Direction direction(std::string_view command);
// None without destinations; else "Sends data out to {hosts}", "Downloads from {hosts}" or
// "Contacts {hosts}" by direction, the hosts joined with ", ": the first kHostsNamed of them,
// followed by " and {n} other host{s}" when there are more.
std::optional<std::string> warning(std::string_view command);
inline constexpr std::size_t kHostsNamed = 3;

// A run of this many letters and digits of an address, separators taken out, that also occurs in a
// text of the turn is that text carried out: long enough that a lookup of the learner's topic
// ("subjonctif imparfait exemples") does not make one.
inline constexpr std::size_t kFoldedRun = 24;

// Whether a URL the coach is about to fetch carries data of the turn out, as an upload would: a
// piece (12 bytes or more, after percent decoding, between the URL's separators) of one of the
// `results` texts (the results of earlier local tool calls), or a run of kFoldedRun letters and
// digits of its path and query, separators and accents taken out (a slug, words between slashes)
// or decoded from Base64 in either alphabet, that the results or the `system_texts` also hold. An
// address that a system text holds whole (a skill's own link) carries nothing. The warning "Sends
// data from an earlier tool result to {host}" or "Sends data from the coach's own instructions
// to {host}"; none otherwise. Time linear in the texts.
std::optional<std::string> url_carries(std::string_view url,
                                       const std::vector<std::string_view> &results,
                                       const std::vector<std::string_view> &system_texts = {});

// The ten patterns, quoted exactly, in their order: URL, git remote, S3 bucket, Cloud Storage
// bucket, copy target, ssh target, npm publish, cargo publish, upload with curl, upload with wget.
extern const std::string_view kPatterns[10];

} // namespace lumora::egress
