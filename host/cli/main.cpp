// kbackend-host: the storage manager's stand-in, for trying a configuration
// against an object store.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/cli/args.hpp"
#include "host/cli/commands.hpp"
#include "host/cli/config_file.hpp"
#include "host/cli/help.hpp"
#include "host/cli/logging.hpp"
#include "host/cli/plugin_path.hpp"
#include "host/cli/report.hpp"
#include "host/cli/session.hpp"

namespace kb::cli {
namespace {

ExitCode run_tool(const std::vector<std::string>& words) {
  GlobalOptions opts;
  UsageError err;
  if (!parse_global(words, opts, err)) return usage_error("", err.message);
  if (opts.command.empty()) {
    if (opts.help) {
      print_main_help();
      return ExitCode::Ok;
    }
    return usage_error("", "missing COMMAND");
  }
  const Command* cmd = find_command(opts.command);
  if (cmd == nullptr) return usage_error("", fmt::format("unknown command '{}'", opts.command));

  // Usage errors and a command's --help come before the plug-in is loaded.
  CommandArgs args;
  if (auto code = prepare(*cmd, opts.command_args, args); code != ExitCode::Ok) return code;
  if (args.help) {
    print_command_help(*cmd);
    return ExitCode::Ok;
  }
  if (!opts.config_path) return usage_error("", "a configuration file is needed: -c FILE");

  auto config = load_host_config(*opts.config_path);
  if (!config) {
    report(config.error().to_string());
    return ExitCode::Usage;
  }
  for (const auto& w : config->warnings) report(w);

  apply_verbosity(opts.verbosity);
  auto session = Session::open(resolve_plugin_path(opts.plugin_path), std::move(*config));
  if (!session) {
    report(session.error().to_string());
    return ExitCode::Usage;
  }
  (*session)->create_storages();
  ExitCode code = (*session)->failed_storages().empty() ? ExitCode::Ok : ExitCode::Failed;
  return worst(code, cmd->run(**session, args));
}

// Output that cannot be written (a full disk, a closed pipe) is a failure,
// not a success with nothing shown.
ExitCode with_output_written(ExitCode code) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int err = errno;
    code = worst(code, operation_failed(fmt::format("cannot write the output: {}", std::strerror(err))));
  }
  return code;
}

}  // namespace
}  // namespace kb::cli

int main(int argc, char** argv) {
  // An exception here can only come from writing to a stream that refuses
  // it; the tool ends with a failure instead of an abort.
  try {
    std::vector<std::string> words(argv + 1, argv + argc);
    return static_cast<int>(kb::cli::with_output_written(kb::cli::run_tool(words)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kbackend-host: %s\n", e.what());
  }
  return static_cast<int>(kb::cli::ExitCode::Failed);
}
