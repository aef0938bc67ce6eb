#pragma once
// Messages to standard error, the same in a single command and in the shell.

#include <string>
#include <string_view>

#include "host/cli/exit_code.hpp"

namespace kb::cli {

inline constexpr std::string_view kToolName = "kbackend-host";

// Inside the shell, hints point at `help COMMAND` instead of `kbackend-host COMMAND --help`.
void set_shell_mode(bool on);
bool shell_mode();

// "kbackend-host: TEXT" on standard error.
void report(std::string_view text);
// A usage error of `command` (empty for the global options), with a hint to its help.
ExitCode usage_error(std::string_view command, std::string_view text);
// A failed operation: its message, exit status 1.
ExitCode operation_failed(std::string_view text);

}  // namespace kb::cli
