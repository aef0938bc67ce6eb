#pragma once

namespace kb::cli {

// `kbackend-host --help`.
void print_main_help();
// `help` inside the shell.
void print_shell_help();

}  // namespace kb::cli
