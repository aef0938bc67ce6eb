/*
 * Prints the program's two help texts on standard output. Both take their command lines from
 * all_commands(), so a new entry there shows up in each; the text around the list is fixed here.
 */
#include "host/cli/help.hpp"

#include <fmt/format.h>

#include "host/cli/commands.hpp"

namespace kb::cli {
namespace {

void print_command_list(bool in_shell) {
  for (const auto& c : all_commands()) {
    // Inside the shell the entry named "shell" is left out; the main help lists it.
    if (in_shell && c.syntax.name == "shell") continue;
    // The usage is padded to 46 columns; a longer one is not cut but pushes its summary to the
    // right.
    fmt::print("  {:<46} {}\n", c.usage, c.summary);
  }
}

}  // namespace

void print_main_help() {
  // This text is a format string, so a literal brace in it would have to be doubled.
  fmt::print(
      "Usage: kbackend-host -c FILE [OPTIONS] COMMAND [ARGS...]\n"
      "\n"
      "Loads the S3 storage plug-in, creates the volumes and storages of FILE, and\n"
      "hands them samples and queries as the router's storage manager would: a put or\n"
      "delete goes to every storage whose key_expr includes the key, a get to every\n"
      "storage whose key_expr intersects the selector.\n"
      "\n"
      "Commands:\n");
  print_command_list(false);
  fmt::print(
      "\n"
      "Options:\n"
      "  -c, --config FILE   the configuration: JSON5, holding \"volumes\"\n"
      "                      (id -> url, region, tls) and \"storages\" (name -> key_expr,\n"
      "                      strip_prefix, complete, volume)\n"
      "  --plugin PATH       the plug-in library to load (default: the libkbackend_s3.so\n"
      "                      beside this program, else the installed one)\n"
      "  -v, -vv             debug or trace log records on standard error\n"
      "  -h, --help          this help; 'kbackend-host COMMAND --help' for a command\n"
      "\n"
      "The log filter comes from SPDLOG_LEVEL, e.g. SPDLOG_LEVEL=kbackend_s3=debug.\n"
      "Exit status: 0 success, 1 an operation failed, 2 a usage or configuration error.\n");
}

void print_shell_help() {
  fmt::print("Commands:\n");
  print_command_list(true);
  // These two lines are written by hand after the table's entries and repeat its 46-column format,
  // so a new width must be set in both places.
  fmt::print("  {:<46} {}\n  {:<46} {}\n", "help [COMMAND]", "this list, or one command's help", "quit",
             "end the session");
}

}  // namespace kb::cli
