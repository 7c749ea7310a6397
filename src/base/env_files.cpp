/*
 * Fills the process environment from KEY=VALUE files. load picks the files, load_file reads one
 * line by line, and parse_line yields a pair or nothing. Since setenv is called with overwrite
 * off, the first file to set a name wins, so load order is precedence. The environment is shared
 * by the whole process, so loading belongs before other threads read it.
 */
#include "base/env_files.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

#include "base/utf8.hpp"

namespace lumora::env_files {
namespace fs = std::filesystem;

namespace {

// The blanks around a line and its parts: spaces, tabs and the CR of a CRLF line end.
std::string trim(std::string_view s) { return std::string(utf8::trim_ascii(s, " \t\r")); }

bool valid_name(const std::string &n) {
    if (n.empty() || (n[0] >= '0' && n[0] <= '9'))
        return false;
    for (char c : n) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// KEY=VALUE, optionally after "export ", with the value optionally quoted. Comments and blank
// lines give nothing.
std::optional<std::pair<std::string, std::string>> parse_line(std::string line) {
    line = trim(line);
    if (line.empty() || line[0] == '#')
        return std::nullopt;
    if (line.rfind("export ", 0) == 0)
        line = trim(line.substr(7));
    // The first "=" splits, so "A=b=c" gives A the value "b=c".
    auto eq = line.find('=');
    if (eq == std::string::npos)
        return std::nullopt;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (!valid_name(key))
        return std::nullopt;
    // Text after the closing quote is dropped; a quote that is never closed voids the line.
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
        char q = value[0];
        auto close = value.find(q, 1);
        if (close == std::string::npos)
            return std::nullopt;
        std::string inner = value.substr(1, close - 1);
        if (q == '"') {
            std::string out;
            for (size_t i = 0; i < inner.size(); ++i) {
                // An escaped n or t becomes a newline or tab, other escapes just lose the
                // backslash, and a lone backslash at the end stays.
                if (inner[i] == '\\' && i + 1 < inner.size()) {
                    char n = inner[++i];
                    out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
                } else {
                    out += inner[i];
                }
            }
            inner = std::move(out);
        }
        value = std::move(inner);
    } else if (auto hash = value.find(" #"); hash != std::string::npos) {
        // The "#" needs a space before it: "a #b" gives "a", but "a#b" stays whole.
        value = trim(value.substr(0, hash));
    }
    return std::make_pair(std::move(key), std::move(value));
}

} // namespace

bool load_file(const fs::path &file) {
    std::ifstream in(file);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (auto kv = parse_line(line))
            setenv(kv->first.c_str(), kv->second.c_str(), 0);
    }
    return true;
}

void load(const fs::path &cwd) {
    load_file(cwd / kDevEnvFile);
    std::error_code ec;
    for (fs::path dir = cwd;; dir = dir.parent_path()) {
        fs::path candidate = dir / kEnvFile;
        // A file that cannot be opened does not end the search; the parent is tried next.
        if (fs::is_regular_file(candidate, ec) && load_file(candidate))
            return;
        // The root is its own parent, and a relative path shrinks to an empty one; either ends the
        // climb.
        if (dir == dir.parent_path() || dir.empty())
            return;
    }
}

} // namespace lumora::env_files
