#pragma once
// The tool's commands: a table of names, syntax, help and the code that runs them.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/cli/args.hpp"
#include "host/cli/exit_code.hpp"
#include "host/cli/session.hpp"

namespace kb::cli {

using CommandFn = ExitCode (*)(Session& session, const CommandArgs& args);
// Checks the arguments before any storage exists, so mistakes cost no request.
using CheckFn = ExitCode (*)(const CommandArgs& args);

struct Command {
  CommandSyntax syntax;
  std::string_view summary;  // one line, for the command list
  std::string_view usage;    // "put KEY [VALUE | --file PATH] [--encoding E]"
  std::string_view help;     // what `COMMAND --help` adds below the usage line
  CommandFn run;
  CheckFn check = nullptr;
};

const std::vector<Command>& all_commands();
const Command* find_command(std::string_view name);

// Parses and checks `words` for `cmd`; prints --help or usage errors itself.
// Gives Ok with `args` filled when the command may run.
ExitCode prepare(const Command& cmd, std::span<const std::string> words, CommandArgs& args);
void print_command_help(const Command& cmd);
// prepare, then run on `session`.
ExitCode dispatch(const Command& cmd, Session& session, std::span<const std::string> words);

ExitCode check_put(const CommandArgs& args);
ExitCode check_delete(const CommandArgs& args);
ExitCode check_get(const CommandArgs& args);
ExitCode check_import(const CommandArgs& args);
ExitCode check_flush(const CommandArgs& args);

ExitCode run_put(Session& session, const CommandArgs& args);
ExitCode run_delete(Session& session, const CommandArgs& args);
ExitCode run_get(Session& session, const CommandArgs& args);
ExitCode run_status(Session& session, const CommandArgs& args);
ExitCode run_import(Session& session, const CommandArgs& args);
ExitCode run_shell(Session& session, const CommandArgs& args);
ExitCode run_flush(Session& session, const CommandArgs& args);

}  // namespace kb::cli
