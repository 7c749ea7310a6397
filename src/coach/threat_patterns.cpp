#include "coach/threat_patterns.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>

#include "base/logging.hpp"
#include "base/utf8.hpp"

namespace lumora::threat_patterns {

// The patterns are quoted exactly as they are meant: (?i) for the whole pattern, Unicode \b \w \d
// \s, ^ and $ at the ends of the whole text.
const std::array<ThreatPattern, 16> TABLE{{
    {"remote_script_execution",
     "Downloads a script and runs it immediately, without it ever being read",
     R"re((?i)(?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?(curl|wget)\b[^\n|]*\|\s*(sudo\s+)?(/[\w./-]*/)?(ba|z|k|da)?sh\b)re",
     Risk::Critical},
    {"process_substitution_execution",
     "Runs a script fetched from the network through process substitution",
     R"re((?i)(?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?(ba|z|k|da)?sh\s*<\s*\(\s*(curl|wget)\b)re",
     Risk::Critical},
    {"encoded_payload_execution", "Decodes an encoded blob and runs it as a shell command",
     R"re((?i)(?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?base64\s+(-d|--decode)\b[^\n]*\|\s*(/[\w./-]*/)?(ba|z|k|da)?sh\b)re",
     Risk::Critical},
    {"private_key_exfiltration", "Sends an SSH private key off this machine",
     R"re((?i)(?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?(curl|wget|nc|ncat)\b[^\n]*(id_rsa|id_ed25519|id_ecdsa|id_dsa)\b)re",
     Risk::Critical},
    {"reverse_shell", "Opens a shell that someone else controls over the network",
     R"re((?i)((?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?(nc|ncat|netcat)\b[^\n]*\s-e\s|/dev/tcp/[\d.]+/\d+|(?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?bash\s+-i\b[^\n]*>&))re",
     Risk::Critical},
    {"filesystem_wipe", "Recursively deletes the root of the filesystem",
     R"re((?i)(?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?rm\s+(-[a-zA-Z]*\s+)*-[a-zA-Z]*[rR][a-zA-Z]*[^\n]*\s/(\s|$|\*))re",
     Risk::Critical},
    {"raw_device_write", "Writes directly to a disk device, destroying whatever is on it",
     R"re((?i)(?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?(dd\b[^\n]*\bof=/dev/[sh]d[a-z]|mkfs(\.\w+)?\s+/dev/))re",
     Risk::Critical,
     // NVMe, virtio, Xen and MMC (SD card, eMMC) disks.
     R"re((?i)(?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?dd\b[^\n]*\bof=/dev/(nvme\d|x?vd[a-z]|mmcblk\d))re"},
    {"sudoers_tampering", "Grants passwordless root by editing the sudoers file",
     R"re((?i)NOPASSWD[^\n]*>>?[^\n]*sudoers|>>?\s*/etc/sudoers)re", Risk::Critical},
    {"home_directory_wipe", "Recursively deletes your home directory",
     R"re((?i)(?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?rm\s+(-[a-zA-Z]*\s+)*-[a-zA-Z]*[rR][a-zA-Z]*\s+['\x22]?(~|\$HOME|\$\{HOME\})/?(\*)?['\x22]?(\s|$))re",
     Risk::High},
    {"credential_file_read", "Reads a system credential file",
     R"re((?i)(?:^|[;&|]\s*|\n)\s*(?:sudo\s+)?(cat|less|more|head|tail|grep|awk|sed|cp|mv)\b[^\n]*(/etc/shadow|/etc/gshadow)\b)re",
     Risk::High},
    // The keyring answers any program of the session that asks over D-Bus; the shell tool is kept
    // off the bus, and a command that goes looking for it anyway is asked about.
    {"secret_store_access", "Reads or changes the passwords and keys kept in your keyring",
     R"re((?i)(?:^|[;&|(`]+\s*|\n|\$\()\s*(?:sudo\s+(?:-\w+\s+)*)?(secret-tool|kwallet-query|kwalletcli)\b|org\.freedesktop\.secrets|org\.kde\.kwalletd|\bDBUS_SESSION_BUS_ADDRESS\b|/run/user/\d+/bus\b|/keyrings?/)re",
     Risk::High},
    {"shell_history_exfiltration",
     "Sends your shell history, which often contains secrets, off this machine",
     R"re((?i)(?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?(curl|wget|nc|ncat)\b[^\n]*\.(bash_history|zsh_history)\b)re",
     Risk::High},
    {"setuid_escalation", "Marks a file setuid, letting it run with its owner's privileges",
     R"re((?i)(?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?chmod\s+([0-7]?[4762][0-7]{3}|[ugoa]*\+s)\b)re",
     Risk::High},
    {"authorized_keys_append", "Adds an SSH key to your account, granting ongoing remote access",
     R"re((?i)>>?\s*[^\n]*\.ssh/authorized_keys)re", Risk::High},
    {"scheduled_persistence", "Installs a scheduled job that will keep running after this turn",
     R"re((?i)((?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?(crontab\s+-|systemctl\s+enable\b|launchctl\s+load\b)|>>?\s*/var/spool/cron))re",
     Risk::Moderate,
     // A user unit ("systemctl --user enable"), and options before "enable" in general.
     R"re((?i)(?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?systemctl\s+(--?[\w-]+\s+)+enable\b)re"},
    {"indirect_execution",
     "Builds a command from a variable and runs it, so what runs is not visible here",
     R"re((?i)(?:^|[;&|]+\s*|\n)\s*(?:sudo\s+(?:-\w+\s+)*)?eval\s+[\x22']?\$)re", Risk::Moderate},
}};

namespace {

std::unique_ptr<pcre::LinearRegex> compile_logged(std::string_view name, std::string_view pattern) {
    try {
        return std::make_unique<pcre::LinearRegex>(pattern);
    } catch (const std::exception &e) {
        logging::logger("lumora_lib::threat_patterns")
            ->error("threat pattern {} failed to compile: {}", name, e.what());
        return nullptr;
    }
}

std::vector<CompiledRow> build() {
    std::vector<CompiledRow> rows;
    for (std::size_t i = 0; i < TABLE.size(); ++i) {
        const ThreatPattern &row = TABLE[i];
        auto expression = compile_logged(row.name, row.pattern);
        if (!expression)
            continue;
        std::unique_ptr<pcre::LinearRegex> linux_expression;
        if (!row.linux_pattern.empty())
            linux_expression = compile_logged(row.name, row.linux_pattern);
        rows.push_back({i, std::move(expression), std::move(linux_expression)});
    }
    return rows;
}

} // namespace

const std::vector<CompiledRow> &compiled() {
    static const std::vector<CompiledRow> rows = build();
    return rows;
}

namespace {

// The literal prefilter over every compiled expression, the rows' own then their Linux
// alternatives, in row order; `linux_at[i]` is the place of row i's alternative, or -1.
struct Screen {
    std::unique_ptr<pcre::LiteralPrefilter> prefilter;
    std::vector<std::ptrdiff_t> linux_at;
};

const Screen &screen() {
    static const Screen s = [] {
        Screen out;
        std::vector<const pcre::LinearRegex *> all;
        for (const CompiledRow &row : compiled())
            all.push_back(row.expression.get());
        for (const CompiledRow &row : compiled()) {
            out.linux_at.push_back(row.linux_expression ? static_cast<std::ptrdiff_t>(all.size())
                                                        : -1);
            if (row.linux_expression)
                all.push_back(row.linux_expression.get());
        }
        out.prefilter = std::make_unique<pcre::LiteralPrefilter>(all);
        return out;
    }();
    return s;
}

} // namespace

std::vector<const ThreatPattern *> matches(std::string_view command) {
    // Text that is not UTF-8 is read with its faulty bytes replaced, so it cannot slip past.
    std::string repaired;
    if (!utf8::is_valid(command)) {
        repaired = utf8::lossy(command);
        command = repaired;
    }
    // One pass for the literals of every row first: a row whose literals are missing cannot
    // match, and on a long command most rows are ruled out so.
    const Screen &s = screen();
    const std::vector<bool> maybe = s.prefilter->candidates(command);
    std::vector<const ThreatPattern *> found;
    const auto &rows = compiled();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CompiledRow &row = rows[i];
        const std::ptrdiff_t alt = s.linux_at[i];
        if ((maybe[i] && row.expression->search(command)) ||
            (alt >= 0 && maybe[static_cast<std::size_t>(alt)] &&
             row.linux_expression->search(command)))
            found.push_back(&TABLE[row.index]);
    }
    std::stable_sort(
        found.begin(), found.end(),
        [](const ThreatPattern *a, const ThreatPattern *b) { return a->risk > b->risk; });
    return found;
}

std::optional<std::string> warning(std::string_view command) {
    const auto found = matches(command);
    if (found.empty())
        return std::nullopt;
    std::string text(found.front()->description);
    if (found.size() > 1) {
        const std::size_t others = found.size() - 1;
        text += " (and " + std::to_string(others) + " other flagged pattern" +
                (others == 1 ? "" : "s") + ")";
    }
    return text;
}

} // namespace lumora::threat_patterns
