#include "host/cli/report.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "host/cli/output_sink.hpp"
#include "host/cli/safe_text.hpp"

namespace kb::cli {
namespace {
bool g_shell_mode = false;
}

void set_shell_mode(bool on) { g_shell_mode = on; }
bool shell_mode() { return g_shell_mode; }

void report(std::string_view text) {
  std::fflush(stdout);  // keep the order of both streams on a shared terminal
  // Messages can carry a server's words: no control sequence reaches the terminal.
  FileSink err(stderr);
  err.write(kToolName);
  err.write(": ");
  write_terminal_text(err, text, "");
  err.write("\n");
}

ExitCode usage_error(std::string_view command, std::string_view text) {
  if (command.empty()) {
    report(text);
    fmt::print(stderr, "Try '{} --help'.\n", kToolName);
  } else {
    report(fmt::format("{}: {}", command, text));
    if (g_shell_mode) {
      fmt::print(stderr, "Try 'help {}'.\n", command);
    } else {
      fmt::print(stderr, "Try '{} {} --help'.\n", kToolName, command);
    }
  }
  return ExitCode::Usage;
}

ExitCode operation_failed(std::string_view text) {
  report(text);
  return ExitCode::Failed;
}

}  // namespace kb::cli
