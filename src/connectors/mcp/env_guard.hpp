#pragma once
// Which environment variables a connector may set: credentials are welcome, variables that
// change what code a program loads (search paths, loader and interpreter start-up settings) are
// refused. And which of this program's own variables a connector's child must not inherit.
#include <string>
#include <string_view>
#include <vector>

namespace lumora::mcp::env_guard {

// Refused in any letter case, beside every name beginning "DYLD_" or "LD_".
inline constexpr std::string_view kRefusedNames[] = {
    "PATH",          "SHELL",        "IFS",
    "ENV",           "BASH_ENV",     "CDPATH",
    "GLOBIGNORE",    "NLSPATH",      "GCONV_PATH",
    "PERL5OPT",      "PERL5LIB",     "RUBYOPT",
    "RUBYLIB",       "PYTHONPATH",   "PYTHONHOME",
    "PYTHONSTARTUP", "NODE_OPTIONS", "NODE_REPL_EXTERNAL_MODULE"};

// Throws lumora::Error with the message of the first bad name: not a valid variable name, or one
// that controls what code a program loads.
void validate_env_keys(const std::vector<std::string> &keys);

// The credentials this program itself reads from its environment; children that run outside
// code (connector servers, the coach's shell) are started without them.
std::vector<std::string> program_secret_vars();

} // namespace lumora::mcp::env_guard
