// shell: commands line by line on standard input, one session for all.
#include <unistd.h>

#include <iostream>
#include <string>

#include <fmt/format.h>

#include "host/cli/commands.hpp"
#include "host/cli/help.hpp"
#include "host/cli/report.hpp"

namespace kb::cli {
namespace {

// No command needs more; endless input without a line break must not fill
// the memory.
constexpr std::size_t kMaxLineBytes = 1 << 20;

// A last line without a break still counts as Line, and so does an empty line; End comes only when
// the input ends before a single byte is read.
enum class LineRead { Line, TooLong, End };

// The next line without its break; a longer one is skipped to its end.
LineRead read_line(std::istream& in, std::string& line) {
  line.clear();
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    if (c == '\n') return line.size() > kMaxLineBytes ? LineRead::TooLong : LineRead::Line;
    // Keeps one byte past the limit as the mark of an overlong line: with a limit of 1048576, a
    // line of exactly that many bytes passes, the next byte makes it TooLong, and the rest is read
    // but not stored.
    if (line.size() <= kMaxLineBytes) line.push_back(static_cast<char>(c));
  }
  if (line.size() > kMaxLineBytes) return LineRead::TooLong;
  return line.empty() ? LineRead::End : LineRead::Line;
}

}  // namespace

ExitCode run_shell(Session& session, const CommandArgs& /*args*/) {
  const bool interactive = isatty(STDIN_FILENO) == 1;
  // While this is set, print_command_help leaves out the program name and its -c option; it is
  // reset before the return.
  set_shell_mode(true);
  ExitCode code = ExitCode::Ok;
  if (interactive) {
    fmt::print("{} shell: {} storage(s) running. 'help' lists the commands, 'quit' ends.\n", kToolName,
               session.storages().size());
  }
  std::string line;
  while (true) {
    if (interactive) {
      fmt::print("kb> ");
      std::fflush(stdout);
    }
    const LineRead read = read_line(std::cin, line);
    if (read == LineRead::End) break;
    if (read == LineRead::TooLong) {
      // A bad line does not end the session, but its code stays: once Usage (2) is recorded, later
      // successes cannot lower it.
      code = worst(code, usage_error("", fmt::format("a line longer than {} bytes is skipped", kMaxLineBytes)));
      continue;
    }
    std::vector<std::string> words;
    std::string err;
    if (!split_words(line, words, err)) {
      code = worst(code, usage_error("", err));
      continue;
    }
    if (words.empty() || words[0].starts_with("#")) continue;
    const std::string& name = words[0];
    if (name == "quit" || name == "exit") break;
    if (name == "help") {
      if (words.size() > 1) {
        const Command* c = find_command(words[1]);
        if (c == nullptr) {
          code = worst(code, usage_error("", fmt::format("unknown command '{}'", words[1])));
        } else {
          print_command_help(*c);
        }
      } else {
        print_shell_help();
      }
      continue;
    }
    const Command* c = find_command(name);
    // The table holds shell too, so it is refused by name: a nested one would read the same
    // std::cin and clear shell mode when it ends.
    if (c == nullptr || name == "shell") {
      code = worst(code, usage_error("", fmt::format("unknown command '{}' (try 'help')", name)));
      continue;
    }
    code = worst(code, dispatch(*c, session, std::span(words).subspan(1)));
    // On a pipe stdout is fully buffered; without the flush a reader would not see a command's
    // output before the next one runs.
    std::fflush(stdout);
  }
  if (interactive) fmt::print("\n");
  set_shell_mode(false);
  return code;
}

}  // namespace kb::cli
