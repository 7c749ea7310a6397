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

// A run of this many letters and digits of an address, separators taken out, that crosses a word
// of the address and also occurs in a text of the turn is that text carried out: long enough that
// a lookup of the learner's topic ("subjonctif imparfait exemples") does not make one.
inline constexpr std::size_t kFoldedRun = 24;
// A key, token or password of an earlier result carried out is found from this many of its
// letters and digits on.
inline constexpr std::size_t kCredentialRun = 16;

// Where an earlier result of the turn came from. `Study`: the library's own tools (cues, titles,
// the learner's library searched), the material a lookup is about; `Web`: the web tools, public
// pages mostly; `Local`: every other tool (files, the shell, connectors...).
enum class Source { Study, Local, Web };
struct Result {
    std::string_view text;
    Source source = Source::Local;
};

// Whether a URL the coach is about to fetch carries data of the turn out, as an upload would. An
// address that an earlier result or a system text holds whole, its "#..." aside (a link found, a
// skill's own link), carries nothing. A single word of letters alone, however long, is no data.
// Otherwise, in order: a piece (12 bytes or more, after percent decoding, between the separators of
// its path and query, not one plainly written word) of a `Local` result; a credential-like run
// (kCredentialRun or more characters holding letters and digits, or letters in no word's casing) of
// a `Local` or `Web` result whose letters and digits the address holds anywhere (host name, path or
// query; plainly, with separators between, or decoded from Base64 or hexadecimal); a run of
// kFoldedRun letters and digits of the address in the same forms, accents taken out, that crosses a
// word of it and that a `Local` or `Web` result or a system text holds. The warning "Sends data
// from an earlier tool result to {host}" or "Sends data from the coach's own instructions to
// {host}"; none otherwise. `Study` results only ever let an address pass. Time linear in the texts.
std::optional<std::string> url_carries(std::string_view url, const std::vector<Result> &results,
                                       const std::vector<std::string_view> &system_texts = {});

// The ten patterns, quoted exactly, in their order: URL, git remote, S3 bucket, Cloud Storage
// bucket, copy target, ssh target, npm publish, cargo publish, upload with curl, upload with wget.
extern const std::string_view kPatterns[10];

} // namespace lumora::egress
