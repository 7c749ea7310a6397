#include "coach/egress.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>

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

// Whether a code point is in "\w" or "\s" as the patterns read them (PCRE2 in UCP mode); ASCII
// from a table, the rest asked of PCRE2 itself and remembered.
struct CharKinds {
    bool word(std::string_view text, std::size_t at) { return kind(text, at) & kWord; }
    bool space(std::string_view text, std::size_t at) { return kind(text, at) & kSpace; }
    static std::size_t next(std::string_view text, std::size_t at) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
        return at;
    }
    static std::size_t previous(std::string_view text, std::size_t at) {
        --at;
        while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            --at;
        return at;
    }

  private:
    static constexpr unsigned kWord = 1, kSpace = 2;
    std::unordered_map<std::string, unsigned> others_;

    unsigned kind(std::string_view text, std::size_t at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (utf8::ascii_alnum(static_cast<char>(c)) || c == '_')
                return kWord;
            return (c == ' ' || (c >= '\t' && c <= '\r')) ? kSpace : 0;
        }
        std::string cp(text.substr(at, next(text, at) - at));
        if (auto it = others_.find(cp); it != others_.end())
            return it->second;
        static const pcre::Regex word_re(R"(^\w$)"), space_re(R"(^\s$)");
        const unsigned k =
            (word_re.is_match(cp) ? kWord : 0) | (space_re.is_match(cp) ? kSpace : 0);
        others_.emplace(std::move(cp), k);
        return k;
    }
};

// The hosts the "ssh" pattern names, found as its backtracking matcher finds them (leftmost
// start, the most option pairs first, the last "@" of the host's word), in one pass over the
// words. The pattern's own search turns slow on text like "ssh -a ssh -a ...", where every
// "ssh" starts a run of option pairs that lasts to the end.
void ssh_targets(std::string_view text, Found &found) {
    CharKinds kinds;
    struct Word {
        std::size_t begin, end;
    };
    std::vector<Word> words;
    for (std::size_t at = 0; at < text.size();) {
        if (kinds.space(text, at)) {
            at = CharKinds::next(text, at);
            continue;
        }
        const std::size_t begin = at;
        while (at < text.size() && !kinds.space(text, at))
            at = CharKinds::next(text, at);
        words.push_back({begin, at});
    }
    const std::size_t n = words.size();
    // A word blank-separated from what follows: the last one only when white space ends the text.
    const auto spaced = [&](std::size_t w) { return w + 1 < n || words[w].end < text.size(); };
    // "-\w+" as a whole word.
    const auto option = [&](std::size_t w) {
        const auto [begin, end] = words[w];
        if (text[begin] != '-' || end - begin < 2)
            return false;
        for (std::size_t at = begin + 1; at < end; at = CharKinds::next(text, at))
            if (!kinds.word(text, at))
                return false;
        return true;
    };
    const auto alnum = [&](std::size_t at) { return utf8::ascii_alnum(text[at]); };
    // "(?:\S+@)?([a-zA-Z0-9][\w.-]*)" at the word's start: the host's first byte, if any.
    const auto host_start = [&](std::size_t w) -> std::optional<std::size_t> {
        const auto [begin, end] = words[w];
        for (std::size_t at = end; at-- > begin + 1;)
            if (text[at] == '@' && at + 1 < end && alnum(at + 1))
                return at + 1;
        if (alnum(begin))
            return begin;
        return std::nullopt;
    };
    const auto host_end = [&](std::size_t at) {
        at = CharKinds::next(text, at);
        while (at < text.size() && (text[at] == '.' || text[at] == '-' || kinds.word(text, at)))
            at = CharKinds::next(text, at);
        return at;
    };
    // The word whose host ends a match that goes on at word w, the pairs taken greedily: w's host
    // only when no longer run of pairs from w ends on a host. Each depends on the one two on.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> target(n + 2, kNone);
    for (std::size_t w = n; w-- > 0;) {
        if (option(w) && w + 2 < n && spaced(w) && spaced(w + 1) && target[w + 2] != kNone)
            target[w] = target[w + 2];
        else if (host_start(w))
            target[w] = w;
    }
    std::size_t last_end = 0;
    for (std::size_t w = 0; w + 1 < n; ++w) {
        const auto [begin, end] = words[w];
        if (end - begin < 3 || text.compare(end - 3, 3, "ssh") != 0)
            continue;
        const std::size_t start = end - 3;
        if (start < last_end || (start > 0 && kinds.word(text, CharKinds::previous(text, start))))
            continue;
        const std::size_t host_word = target[w + 1];
        if (host_word == kNone)
            continue;
        const std::size_t first = *host_start(host_word);
        last_end = host_end(first);
        found.add(std::string(text.substr(first, last_end - first)), "ssh_target");
    }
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
    if (maybe[SshTarget])
        ssh_targets(text, found);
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

namespace {

// The part of an address looked at; a longer one is judged on its start.
constexpr std::size_t kAddressBytes = 16384;

// Letters and digits only, lower-cased, in one of two ways a text may be written into an address:
// every other character dropped (`Ascii`: "français" becomes "franais", as a slug that cut it
// at the "ç"), or letters of every script kept without their accents (`Plain`: "francais", also
// text of other scripts).
enum class Fold { Ascii, Plain };

// A folded text, and for each of its characters the word of the original it comes from when that
// word is one plainly written word of letters alone (lower case, capitalised or all capitals), or
// 0 for a digit or a letter of a word written otherwise ("xQ7kP", "AbCdEfGh").
struct Folded {
    std::u32string text;
    std::vector<std::uint32_t> word;
};

bool plain_casing(const std::u32string &word) {
    const auto upper = [](char32_t cp) { return unicode::is_upper(cp); };
    const auto n_upper = std::count_if(word.begin(), word.end(), upper);
    return n_upper == 0 || n_upper == static_cast<std::ptrdiff_t>(word.size()) ||
           (n_upper == 1 && upper(word.front()));
}

void fold_char(std::u32string &out, char32_t cp, Fold how) {
    if (cp < 0x80) {
        if (cp >= 'A' && cp <= 'Z')
            out.push_back(cp - 'A' + 'a');
        else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'))
            out.push_back(cp);
    } else if (how == Fold::Plain && unicode::is_alphanumeric(cp)) {
        out.push_back(unicode::plain_lower(cp));
    }
}

std::u32string fold(std::string_view text, Fold how) {
    std::u32string out;
    for (const char32_t cp : utf8::code_points(text))
        fold_char(out, cp, how);
    return out;
}

Folded fold_words(std::string_view text, Fold how) {
    Folded out;
    std::u32string word;       // the letters of the word being read
    std::size_t word_from = 0; // where its folded characters begin
    std::uint32_t words = 0;
    const auto end_word = [&] {
        if (word.empty())
            return;
        const std::uint32_t id = plain_casing(word) ? ++words : 0;
        std::fill(out.word.begin() + static_cast<std::ptrdiff_t>(word_from), out.word.end(), id);
        word.clear();
    };
    for (const char32_t cp : utf8::code_points(text)) {
        const bool letter = cp < 0x80 ? (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')
                                      : unicode::is_alphabetic(cp);
        if (!letter)
            end_word();
        else if (word.empty())
            word_from = out.text.size();
        if (letter)
            word.push_back(cp);
        fold_char(out.text, cp, how);
        out.word.resize(out.text.size(), 0);
    }
    end_word();
    return out;
}

// A piece of an address that is one word of letters alone, however long (a word of the
// learner's language looked up, or a part of one), carries no data.
bool plain_word(std::string_view piece) {
    const std::u32string cps = utf8::code_points(piece);
    return !cps.empty() && std::all_of(cps.begin(), cps.end(), [](char32_t cp) {
        return unicode::is_alphabetic(cp);
    }) && plain_casing(cps);
}

// The runs of `width` characters of some folded texts, found in another text in one pass (a
// rolling hash: time linear in both texts, whatever they hold). A run that lies inside one plainly
// written word of its text is not kept: a single word is no data.
class Runs {
  public:
    explicit Runs(std::size_t width) : width_(width), top_(power(width - 1)) {}

    void add(Folded folded) {
        if (folded.text.size() < width_)
            return;
        texts_.push_back(std::move(folded.text));
        const std::u32string &t = texts_.back();
        std::uint64_t h = 0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            h = roll(h, i >= width_ ? t[i - width_] : 0, t[i]);
            if (i + 1 < width_)
                continue;
            const std::size_t from = i + 1 - width_;
            if (folded.word[from] != 0 && folded.word[from] == folded.word[i])
                continue;
            auto &at = at_[h];
            // A run already held, or a hash shared by many runs (made so), adds nothing.
            if (at.size() < 8 && std::none_of(at.begin(), at.end(), [&](const auto &e) {
                    return same(texts_[e.first], e.second, t, from);
                }))
                at.emplace_back(texts_.size() - 1, from);
        }
    }

    bool empty() const { return at_.empty(); }

    bool found_in(const std::u32string &hay) const {
        std::uint64_t h = 0;
        for (std::size_t i = 0; i < hay.size(); ++i) {
            h = roll(h, i >= width_ ? hay[i - width_] : 0, hay[i]);
            if (i + 1 < width_)
                continue;
            const auto it = at_.find(h);
            if (it == at_.end())
                continue;
            for (const auto &[text, from] : it->second)
                if (same(texts_[text], from, hay, i + 1 - width_))
                    return true;
        }
        return false;
    }

  private:
    bool same(const std::u32string &a, std::size_t at_a, const std::u32string &b,
              std::size_t at_b) const {
        return a.compare(at_a, width_, b, at_b, width_) == 0;
    }
    // The base is odd and drawn once per process, so no text can be made to collide on purpose.
    static std::uint64_t base() {
        static const std::uint64_t b =
            (std::uint64_t{std::random_device{}()} << 32 | std::random_device{}()) | 1u;
        return b;
    }
    static std::uint64_t power(std::size_t n) {
        std::uint64_t p = 1;
        for (std::size_t i = 0; i < n; ++i)
            p *= base();
        return p;
    }
    std::uint64_t roll(std::uint64_t h, char32_t out, char32_t in) const {
        return (h - out * top_) * base() + in;
    }

    std::size_t width_;
    std::uint64_t top_;
    std::deque<std::u32string> texts_;
    std::unordered_map<std::uint64_t, std::vector<std::pair<std::size_t, std::size_t>>> at_;
};

// Calls `each` with every longest run of characters of `text` that `in_run` admits, in order,
// until it answers true; whether one did.
template <typename In, typename Each> bool each_run(std::string_view text, In in_run, Each each) {
    for (std::size_t i = 0; i < text.size();) {
        if (!in_run(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && in_run(text[j]))
            ++j;
        if (each(text.substr(i, j - i)))
            return true;
        i = j;
    }
    return false;
}

bool base64_symbol(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '-' || c == '_';
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    return c == '+' || c == '-' ? 62 : 63; // both alphabets at once: standard and URL-safe
}

// The bytes of Base64 text in either alphabet, a last partial group included.
std::string base64_bytes(std::string_view text) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// What the Base64 pieces of `text` decode to: each run of Base64 symbols, whole and cut at its
// slashes (a path around a piece in the URL-safe alphabet), read from each of the four places a
// group may start.
std::vector<std::string> base64_pieces(std::string_view text) {
    // The fewest symbols that hold kCredentialRun bytes.
    constexpr std::size_t kShortest = (kCredentialRun * 4 + 2) / 3;
    std::vector<std::string_view> runs;
    each_run(text, base64_symbol, [&](std::string_view run) {
        runs.push_back(run);
        for (std::size_t k = 0; k < run.size();) {
            const std::size_t slash = std::min(run.find('/', k), run.size());
            if (k > 0 || slash < run.size())
                runs.push_back(run.substr(k, slash - k));
            k = slash + 1;
        }
        return false;
    });
    std::vector<std::string> out;
    for (const auto run : runs)
        for (std::size_t skip = 0; skip < 4 && run.size() >= kShortest + skip; ++skip)
            out.push_back(base64_bytes(run.substr(skip)));
    return out;
}

int hex_value(char32_t c) {
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    return -1;
}

// What the hexadecimal runs of a folded text decode to, read from both places a byte may start:
// the separators are out already, so a run cut over the labels of a host name reads whole.
std::vector<std::string> hex_pieces(const std::u32string &folded) {
    constexpr std::size_t kShortest = 2 * kCredentialRun;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < folded.size();) {
        if (hex_value(folded[i]) < 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < folded.size() && hex_value(folded[j]) >= 0)
            ++j;
        for (std::size_t skip = 0; skip < 2 && j - i >= kShortest + skip; ++skip) {
            std::string bytes;
            for (std::size_t k = i + skip; k + 1 < j; k += 2)
                bytes.push_back(
                    static_cast<char>(hex_value(folded[k]) * 16 + hex_value(folded[k + 1])));
            out.push_back(std::move(bytes));
        }
        i = j;
    }
    return out;
}

bool token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '+' || c == '=' || c == '~';
}

// A run of a text that reads as a key, token or password rather than words: kCredentialRun or more
// characters of the alphabets keys are written in, holding a letter and a digit, or letters
// written as no word is ("AbCdEfGh"). Words joined by dashes or underscores ("speed_limit_in_
// Germany") are a slug, not a key.
bool credential_like(std::string_view run) {
    if (run.size() < kCredentialRun)
        return false;
    bool letter = false, digit = false, odd_case = false;
    std::u32string word;
    const auto end_word = [&] {
        if (!word.empty() && !plain_casing(word))
            odd_case = true;
        word.clear();
    };
    for (const char c : run) {
        const bool is_letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        letter = letter || is_letter;
        digit = digit || (c >= '0' && c <= '9');
        if (is_letter)
            word.push_back(static_cast<char32_t>(c));
        else
            end_word();
    }
    end_word();
    return letter && (digit || odd_case);
}

// Whether `each` holds for the folded form of some credential-like run of `text`.
template <typename Each> bool any_credential(std::string_view text, Each each) {
    return each_run(text, token_char, [&](std::string_view run) {
        return credential_like(run) && each(fold(run, Fold::Ascii));
    });
}

} // namespace

std::optional<std::string> url_carries(std::string_view url, const std::vector<Result> &results,
                                       const std::vector<std::string_view> &system_texts) {
    constexpr std::size_t kPieceBytes = 12;
    // An address that an earlier result or the coach's own instructions hold whole (a link found,
    // a skill's link), a place in its page ("#...") aside, carries nothing new.
    const std::string_view page = url.substr(0, url.find('#'));
    const auto holds_url = [&](std::string_view text) {
        return !page.empty() && text.find(page) != std::string_view::npos;
    };
    if (std::any_of(system_texts.begin(), system_texts.end(), holds_url) ||
        std::any_of(results.begin(), results.end(),
                    [&](const Result &r) { return holds_url(r.text); }))
        return std::nullopt;
    const auto scheme = url.find("://");
    const std::size_t host_at = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t host_end = std::min(url.find_first_of("/?#", host_at), url.size());
    const std::string_view host = url.substr(host_at, host_end - host_at);
    const std::string to_results = "Sends data from an earlier tool result to " + std::string(host);
    const std::string_view tail = url.substr(host_end, kAddressBytes);
    const std::string rest = percent::decode(tail, percent::kFormValue);
    // What the library's own tools gave is study material (a cue, a title), not data of the
    // learner's; a word looked up is no data either.
    std::size_t start = 0;
    while (start < rest.size()) {
        const auto end = std::min(rest.find_first_of("/?&=#;,+ \t\r\n", start), rest.size());
        const std::string_view piece = std::string_view(rest).substr(start, end - start);
        start = end + 1;
        if (piece.size() < kPieceBytes || plain_word(piece))
            continue;
        for (const auto &result : results)
            if (result.source == Source::Local && result.text.find(piece) != std::string_view::npos)
                return to_results;
    }
    // The host name too (a resolver carries it to its owner), the tail with its separators taken
    // out, and what its Base64 and hexadecimal pieces decode to.
    const std::string host_text = percent::decode(host.substr(0, kAddressBytes));
    std::vector<std::string> carried{host_text, rest};
    for (auto &piece : base64_pieces(host_text + "/" + percent::decode(tail)))
        carried.push_back(std::move(piece));
    for (auto &piece : hex_pieces(fold(host_text + rest, Fold::Ascii)))
        carried.push_back(std::move(piece));
    const auto data = [](const Result &r) { return r.source != Source::Study; };
    // A key or token of any earlier result, in any of those forms.
    Runs keys(kCredentialRun);
    for (const auto &text : carried)
        keys.add(fold_words(text, Fold::Ascii));
    if (!keys.empty())
        for (const auto &result : results)
            if (data(result) && any_credential(result.text, [&](const std::u32string &key) {
                    return keys.found_in(key);
                }))
                return to_results;
    // Words of a file, a command's output, a connector or a page, or of the instructions.
    for (const Fold how : {Fold::Ascii, Fold::Plain}) {
        Runs runs(kFoldedRun);
        for (const auto &text : carried)
            runs.add(fold_words(text, how));
        if (runs.empty())
            continue;
        for (const auto &result : results)
            if (data(result) && runs.found_in(fold(result.text, how)))
                return to_results;
        for (const auto system : system_texts)
            if (runs.found_in(fold(system, how)))
                return "Sends data from the coach's own instructions to " + std::string(host);
    }
    return std::nullopt;
}

} // namespace lumora::egress
