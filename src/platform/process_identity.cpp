/*
 * Builds owner texts of the form boot id, pid and start time joined by slashes, and checks them
 * against /proc. Both directions go through stat_of, so the start time is compared exactly as the
 * kernel printed it. The boot id and this process's own text are computed once and kept in
 * function statics.
 */
#include "platform/process_identity.hpp"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace lumora::process_identity {

namespace {

std::string read_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

const std::string &boot_id() {
    // A failed read is kept too: with an empty id, of gives none and alive gives false from then
    // on.
    static const std::string id = read_line("/proc/sys/kernel/random/boot_id");
    return id;
}

std::string make(pid_t pid, const std::string &start_time) {
    return boot_id() + "/" + std::to_string(pid) + "/" + start_time;
}

} // namespace

std::string read_proc_file(const std::string &path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is retried; another error ends the loop and keeps the bytes read so
        // far.
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fd);
    return out;
}

std::optional<Stat> stat_of(pid_t pid) {
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // For "42 (a) b) S 1 ..." the last ')' leaves " S 1 ...", so parsing starts at field 3.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    Stat st;
    long long parent = -1;
    if (!(rest >> st.state >> parent) || parent < 0)
        return std::nullopt;
    st.parent = static_cast<pid_t>(parent);
    std::string field;
    // Fields 3 and 4 are already consumed, so counting starts at 5; a shorter line leaves
    // start_time empty.
    for (int n = 5; n <= 22 && rest >> field; ++n)
        if (n == 22)
            st.start_time = field;
    if (st.start_time.empty())
        return std::nullopt;
    return st;
}

const std::string &self() {
    static const std::string owner = of(::getpid()).value_or("");
    return owner;
}

std::optional<std::string> of(pid_t pid) {
    const auto st = stat_of(pid);
    if (!st || boot_id().empty())
        return std::nullopt;
    return make(pid, st->start_time);
}

bool alive(std::string_view owner) {
    const auto first = owner.find('/');
    const auto second = first == std::string_view::npos ? first : owner.find('/', first + 1);
    if (second == std::string_view::npos || owner.substr(0, first) != boot_id() ||
        boot_id().empty())
        return false;
    const auto pid_text = owner.substr(first + 1, second - first - 1);
    pid_t pid = 0;
    // The whole part must be a number: "42x" stops at 'x' and is rejected, as is a value too large
    // for pid_t.
    const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0)
        return false;
    const auto st = stat_of(pid);
    return st && st->state != 'Z' && st->state != 'X' && st->start_time == owner.substr(second + 1);
}

} // namespace lumora::process_identity
