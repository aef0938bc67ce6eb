/*
 * Holds the table of the tool's commands and the path from typed words to a running command.
 * find_command looks a name up, and dispatch takes the entry with the words after the name, has
 * prepare parse and check them into CommandArgs, then prints the help or calls the entry's run
 * function. Since parsing and checks come first, run functions may rely on arguments that passed
 * them. The shell is itself an entry and comes back to find_command and dispatch for the commands
 * it reads.
 */
#include <fmt/format.h>

#include "host/cli/commands.hpp"
#include "host/cli/report.hpp"

namespace kb::cli {

// Built on the first call and constant until the program ends, so pointers to its entries stay
// valid. In the inner braces, options that take a value come before plain flags such as --json,
// followed by the least and most positionals: put's 1, 2 is KEY with an optional VALUE. Entries
// that end with their run function, status and shell, keep check at nullptr.
const std::vector<Command>& all_commands() {
  static const std::vector<Command> table = {
      {{"put", {"--file", "--encoding"}, {}, 1, 2, {"KEY", "VALUE"}},
       "store a value under KEY",
       "put KEY [VALUE | --file PATH] [--encoding E]",
       "Sends a put sample on KEY to every storage whose key_expr includes KEY.\n"
       "KEY is a key expression without wildcards.\n"
       "\n"
       "  VALUE          the value, as text (encoding text/plain unless --encoding)\n"
       "  --file PATH    the value is the content of PATH (encoding from its extension,\n"
       "                 application/octet-stream when that says nothing)\n"
       "  --encoding E   the value's encoding, e.g. application/json or text/plain;charset=utf-8\n"
       "  --             ends the options, for a VALUE that begins with '-'\n",
       run_put, check_put},
      {{"delete", {}, {}, 1, 1, {"KEY"}},
       "remove the value of KEY",
       "delete KEY",
       "Sends a delete sample on KEY to every storage whose key_expr includes KEY.\n",
       run_delete, check_delete},
      {{"get", {}, {"--json"}, 1, 1, {"SELECTOR"}},
       "query; the selector may hold wildcards and ?parameters",
       "get SELECTOR [--json]",
       "Queries every storage whose key_expr intersects the selector's key expression,\n"
       "and prints each reply: its key, its encoding and its payload (as text when it is\n"
       "printable UTF-8, otherwise its size and its first bytes in hex). Control\n"
       "characters are escaped (\\x1b, \\u009b). Replies are sorted by key when there\n"
       "are at most 1000 of them with at most 64 MiB of payload; a larger answer is\n"
       "printed in the order it arrives.\n"
       "\n"
       "  SELECTOR   KEY_EXPR[?PARAMETERS], e.g. 'demo/**' or 'demo/a?_anyke'\n"
       "             (quote it in a shell: '*' and '?' are special there)\n"
       "  --json     one JSON object per reply and line: key, encoding, size, and\n"
       "             text or base64\n",
       run_get, check_get},
      {{"status", {}, {}, 0, 0, {}},
       "the status of the volumes and storages, as JSON",
       "status",
       "Prints the status that each volume and storage gives the storage manager, as one\n"
       "JSON object: {\"volumes\": {ID: ...}, \"storages\": {NAME: ...}}. A storage that\n"
       "could not be created shows its error.\n",
       run_status},
      {{"import", {"--jobs", "--encoding"}, {}, 2, 2, {"DIR", "PREFIX"}},
       "put every file of DIR under PREFIX/relative/path",
       "import DIR PREFIX [--jobs N] [--encoding E]",
       "Walks DIR and puts each regular file under PREFIX/RELATIVE_PATH, to the storages\n"
       "that include that key. Shows a progress bar on a terminal, a summary line\n"
       "otherwise; files that fail are listed on standard error.\n"
       "\n"
       "  --jobs N       at most N puts at once (default 16)\n"
       "  --encoding E   one encoding for every file (default: from each file's extension)\n",
       run_import, check_import},
      {{"flush", {"--timeout"}, {}, 0, 0, {}},
       "wait until every spool is empty",
       "flush [--timeout SECONDS]",
       "Waits until the storages with a spool have uploaded everything it holds, with a\n"
       "progress bar on a terminal. Storages without a spool are not waited for.\n"
       "Exit status 1, naming each storage and what its spool still holds, when the\n"
       "time runs out.\n"
       "\n"
       "  --timeout SECONDS   how long to wait at most (default 300)\n",
       run_flush, check_flush},
      {{"shell", {}, {}, 0, 0, {}},
       "run commands read line by line from standard input",
       "shell",
       "Reads commands from standard input, one per line, and runs them with one volume\n"
       "and its storages for the whole session. Words are separated by blanks; quote\n"
       "with '...' or \"...\". Lines starting with '#' are comments. 'help' lists the\n"
       "commands, 'help COMMAND' shows one, 'quit' or end of input ends the session.\n"
       "A prompt is shown only on a terminal. Exit status: the worst of the commands'.\n",
       run_shell},
  };
  return table;
}

// Compares the whole name, case included: 'Put' or 'pu' finds nothing. Callers must test for
// nullptr before using the result.
const Command* find_command(std::string_view name) {
  for (const auto& c : all_commands()) {
    if (c.syntax.name == name) return &c;
  }
  return nullptr;
}

ExitCode prepare(const Command& cmd, std::span<const std::string> words, CommandArgs& args) {
  UsageError err;
  // A syntax error ends here, so a check function does not see partly filled arguments.
  if (!parse_command(cmd.syntax, words, args, err)) return usage_error(err.command, err.message);
  // Help skips the check, so that 'put --help' works without a valid KEY. Ok alone thus does not
  // mean that the command should run: the caller has to look at args.help first.
  if (args.help) return ExitCode::Ok;
  return cmd.check != nullptr ? cmd.check(args) : ExitCode::Ok;
}

void print_command_help(const Command& cmd) {
  // In the shell this gives 'Usage: flush [--timeout SECONDS]', elsewhere the same with the
  // program name and -c FILE in front. No line break is added after the help, as the table's texts
  // end with their own.
  fmt::print("Usage: {}{}\n\n{}", shell_mode() ? "" : "kbackend-host -c FILE ", cmd.usage, cmd.help);
}

ExitCode dispatch(const Command& cmd, Session& session, std::span<const std::string> words) {
  CommandArgs args;
  // Any code but Ok is passed on as it is and run is not called, so a refused command does not
  // touch the session.
  if (auto code = prepare(cmd, words, args); code != ExitCode::Ok) return code;
  if (args.help) {
    print_command_help(cmd);
    return ExitCode::Ok;
  }
  // The session is passed by reference: commands of one shell run all work on the same volumes and
  // storages.
  return cmd.run(session, args);
}

}  // namespace kb::cli
