#pragma once
// Command-line words: the tool's global options and each command's own.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace kb::cli {

// A mistake in how the tool was called: reported with a hint to --help, exit 2.
struct UsageError {
  std::string command;  // empty for the global options
  std::string message;
};

struct GlobalOptions {
  std::optional<std::string> config_path;
  std::optional<std::string> plugin_path;
  int verbosity = 0;  // 1: debug, 2: trace
  bool help = false;
  std::string command;
  std::vector<std::string> command_args;
};

// Reads the words before the command and the command's name; fails with a UsageError.
bool parse_global(std::span<const std::string> words, GlobalOptions& out, UsageError& err);

// A command's words: positionals in order, options that take a value, flags.
struct CommandArgs {
  std::vector<std::string> positionals;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  bool help = false;

  bool has(const std::string& flag) const { return flags.contains(flag); }
  std::optional<std::string> value(const std::string& name) const;
};

struct CommandSyntax {
  std::string name;
  std::set<std::string> value_options;  // e.g. "--file"
  std::set<std::string> flag_options;   // e.g. "--json"
  std::size_t min_positionals = 0;
  std::size_t max_positionals = 0;
  std::vector<std::string> positional_names;  // for "missing KEY"
};

// "--opt value", "--opt=value", and "--" to end options (for values that begin with '-').
bool parse_command(const CommandSyntax& syntax, std::span<const std::string> words, CommandArgs& out,
                   UsageError& err);

// Splits a shell line into words: blanks separate, '...' and "..." quote, backslash escapes.
bool split_words(const std::string& line, std::vector<std::string>& out, std::string& err);

}  // namespace kb::cli
