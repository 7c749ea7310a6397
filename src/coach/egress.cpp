#include "coach/egress.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/pcre_regex.hpp"
#include "base/percent.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace lumora::egress {

const std::string_view kPatterns[10] = {
    R"re((?i)(?:https?|ftp)://[^\s'"<>|;&)]+)re",
    R"re(git@([^:\s'"]+):)re",
    R"re(s3://([^/\s'"]+))re",
    R"re(gs://([^/\s'"]+))re",
    R"re(\b(?:scp|rsync)\s+.*?(?:\S+@)?([a-zA-Z0-9][\w.-]*):)re",
    R"re(\bssh\s+(?:-\w+\s+\S+\s+)*(?:\S+@)?([a-zA-Z0-9][\w.-]*))re",
    R"re((?:^|[;&|]\s*|\n)\s*npm\s+publish\b)re",
    R"re((?:^|[;&|]\s*|\n)\s*cargo\s+publish\b)re",
    R"re((?i)\bcurl\b[^\n]*?(-X\s*(POST|PUT|PATCH)|--data\b|--data-raw|--data-binary|\s-d\s|\s-F\s|--form\b|--upload-file|\s-T\s))re",
    R"re((?i)\bwget\b[^\n]*?(--post-data|--post-file|--body-data|--body-file))re",
};

namespace {

enum Pattern {
    Url,
    GitRemote,
    S3,
    Gcs,
    CopyTarget,
    SshTarget,
    NpmPublish,
    CargoPublish,
    CurlUp,
    WgetUp
};

// Each pattern compiled on first use; they are constants, so a failure is a fault of the program
// and surfaces as the exception of the first use.
struct Compiled {
    std::vector<std::unique_ptr<pcre::LinearRegex>> patterns;
    std::unique_ptr<pcre::LiteralPrefilter> prefilter;
};

const Compiled &compiled() {
    static const Compiled all = [] {
        Compiled c;
        std::vector<const pcre::LinearRegex *> list;
        for (std::string_view text : kPatterns) {
            c.patterns.push_back(std::make_unique<pcre::LinearRegex>(text));
            list.push_back(c.patterns.back().get());
        }
        c.prefilter = std::make_unique<pcre::LiteralPrefilter>(list);
        return c;
    }();
    return all;
}

const pcre::LinearRegex &pattern(Pattern p) { return *compiled().patterns[p]; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::uint64_t ascii_ihash(std::string_view s) {
    std::uint64_t h = 14695981039346656037u; // FNV-1a
    for (const char c : s)
        h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 1099511628211u;
    // FNV's low bits see only the low bits of each character (hosts that differ in a digit
    // crowd together); the table takes the low bits, so they are mixed with the high ones.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    return h;
}

// The destinations found so far, each host once (ignoring ASCII case). A command can name
// hundreds of thousands of hosts, so the check is an open-addressed table: each slot holds a
// host's position in the list and the high half of its hash, so a probe reads the list only when
// the hashes agree, and nothing is allocated per host.
struct Found {
    std::vector<Destination> list;

    void add(std::string host, std::string_view kind) {
        if (host.empty())
            return;
        if ((list.size() + 1) * 2 > slots_.size())
            grow();
        const std::uint64_t h = ascii_ihash(host);
        const std::size_t at = slot_of(host, h);
        if (slots_[at] != kEmpty)
            return;
        slots_[at] = pack(h, list.size());
        hashes_.push_back(h);
        list.push_back({std::move(host), kind});
    }

  private:
    static constexpr std::uint64_t kEmpty = 0;
    std::vector<std::uint64_t> slots_ = std::vector<std::uint64_t>(64, kEmpty);
    std::vector<std::uint64_t> hashes_; // per list entry

    static std::uint64_t pack(std::uint64_t h, std::size_t index) {
        return (h & 0xFFFFFFFF00000000u) | (static_cast<std::uint64_t>(index) + 1);
    }

    // The slot holding this host, or the empty one where it belongs.
    std::size_t slot_of(std::string_view host, std::uint64_t h) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = h & mask;; at = (at + 1) & mask) {
            const std::uint64_t slot = slots_[at];
            if (slot == kEmpty)
                return at;
            if ((slot >> 32) == (h >> 32) && ascii_iequal(list[(slot & 0xFFFFFFFF) - 1].host, host))
                return at;
        }
    }

    void grow() {
        slots_.assign(slots_.size() * 2, kEmpty);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::size_t at = hashes_[i] & mask;
            while (slots_[at] != kEmpty)
                at = (at + 1) & mask;
            slots_[at] = pack(hashes_[i], i);
        }
    }
};

// The host of an address: after "://", before the first "/", after the last "@", then inside
// "[...]" or before the first ":".
std::string url_host(std::string_view url) {
    auto rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        rest.remove_prefix(1);
        rest = rest.substr(0, rest.find(']'));
    } else {
        rest = rest.substr(0, rest.find(':'));
    }
    return unicode::to_lower(rest);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Text that is not UTF-8 is read with its faulty bytes replaced, so it cannot slip past.
std::string_view valid_text(std::string_view command, std::string &repaired) {
    if (utf8::is_valid(command))
        return command;
    repaired = utf8::lossy(command);
    return repaired;
}

// The patterns whose literals occur in the text: the others cannot match and are not searched.
std::vector<bool> candidates(std::string_view text) {
    return compiled().prefilter->candidates(text);
}

std::vector<Destination> find_destinations(std::string_view text, const std::vector<bool> &maybe) {
    Found found;
    if (maybe[Url])
        pattern(Url).for_each_match(text, [&](const pcre::Regex::Match &m) {
            found.add(url_host(text.substr(m.start, m.end - m.start)), "url");
        });
    auto group_pass = [&](Pattern p, std::string_view kind, std::string_view suffix) {
        if (!maybe[p])
            return;
        pattern(p).for_each_match(text, [&](const pcre::Regex::Match &m) {
            const auto group = m.group(text, 1);
            if (group.empty())
                return;
            std::string host(group);
            if (!suffix.empty())
                host = host + "." + std::string(suffix);
            found.add(std::move(host), kind);
        });
    };
    group_pass(GitRemote, "git_remote", {});
    group_pass(S3, "s3_bucket", kS3BucketHostSuffix);
    group_pass(Gcs, "gcs_bucket", kGcsBucketHostSuffix);
    group_pass(CopyTarget, "scp_target", {});
    group_pass(SshTarget, "ssh_target", {});
    if (maybe[NpmPublish] && pattern(NpmPublish).search(text))
        found.add(std::string(kNpmRegistryHost), "package_publish");
    if (maybe[CargoPublish] && pattern(CargoPublish).search(text))
        found.add(std::string(kCargoRegistryHost), "package_publish");
    return std::move(found.list);
}

Direction find_direction(std::string_view text, const std::vector<bool> &maybe) {
    const std::string lower = unicode::to_lower(text);
    if (contains_any(lower,
                     {"git push", "git remote add", "gh repo create", "gh repo fork", "docker push",
                      "npm publish", "cargo publish", "pip upload", "twine upload", "gem push"}))
        return Direction::Outbound;
    if ((maybe[CurlUp] && pattern(CurlUp).search(text)) ||
        (maybe[WgetUp] && pattern(WgetUp).search(text)))
        return Direction::Outbound;
    if (contains_any(lower, {"scp ", "rsync "})) {
        // The last blank-separated word: a host:path there is where the copy goes.
        const auto words = utf8::split_white_space(text);
        const std::string_view last = words.empty() ? std::string_view{} : words.back();
        if (!last.empty())
            return last.find(':') != std::string_view::npos ? Direction::Outbound
                                                            : Direction::Inbound;
    }
    if (contains_any(lower, {"git clone", "git pull", "git fetch", "docker pull", "yt-dlp",
                             "youtube-dl", "curl ", "wget "}))
        return Direction::Inbound;
    return Direction::Undetermined;
}

} // namespace

std::vector<Destination> destinations(std::string_view command) {
    std::string repaired;
    const std::string_view text = valid_text(command, repaired);
    return find_destinations(text, candidates(text));
}

Direction direction(std::string_view command) {
    std::string repaired;
    const std::string_view text = valid_text(command, repaired);
    return find_direction(text, candidates(text));
}

std::optional<std::string> warning(std::string_view command) {
    std::string repaired;
    const std::string_view text = valid_text(command, repaired);
    const auto maybe = candidates(text);
    const auto list = find_destinations(text, maybe);
    if (list.empty())
        return std::nullopt;
    // A few hosts by name and a count of the rest, so a command naming thousands of hosts still
    // gives a reason the learner can read.
    std::string hosts;
    for (std::size_t i = 0; i < list.size() && i < kHostsNamed; ++i) {
        if (!hosts.empty())
            hosts += ", ";
        hosts += list[i].host;
    }
    if (list.size() > kHostsNamed) {
        const std::size_t others = list.size() - kHostsNamed;
        hosts += " and " + std::to_string(others) + " other host" + (others == 1 ? "" : "s");
    }
    switch (find_direction(text, maybe)) {
    case Direction::Outbound:
        return "Sends data out to " + hosts;
    case Direction::Inbound:
        return "Downloads from " + hosts;
    case Direction::Undetermined:
        break;
    }
    return "Contacts " + hosts;
}

std::optional<std::string> url_carries(std::string_view url,
                                       const std::vector<std::string_view> &results) {
    constexpr std::size_t kPieceBytes = 12;
    const auto scheme = url.find("://");
    const std::size_t host_at = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t host_end = std::min(url.find_first_of("/?#", host_at), url.size());
    const std::string_view host = url.substr(host_at, host_end - host_at);
    const std::string rest = percent::decode(url.substr(host_end), percent::kFormValue);
    std::size_t start = 0;
    while (start < rest.size()) {
        const auto end = std::min(rest.find_first_of("/?&=#;,+ \t\r\n", start), rest.size());
        const std::string_view piece = std::string_view(rest).substr(start, end - start);
        start = end + 1;
        if (piece.size() < kPieceBytes)
            continue;
        for (const auto result : results)
            if (result.find(piece) != std::string_view::npos)
                return "Sends data from an earlier tool result to " + std::string(host);
    }
    return std::nullopt;
}

} // namespace lumora::egress
