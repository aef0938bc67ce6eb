/*
 * Runs a program with fork and execve, its three standard streams redirected to files in a
 * temporary folder. The parent prepares the arguments and environment, waits for the child to end,
 * and only then reads the output files. The folder goes when run_program returns, after both
 * outputs were copied into the ToolRun.
 */
#include "tests/support/tool_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kb::test {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kb-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, hence the mutable buffer.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  auto p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written before the
  // path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

ToolRun run_tool(const ToolInput& input) { return run_program(KB_HOST_TOOL_PATH, input); }

ToolRun run_program(const std::string& program, const ToolInput& input) {
  // Files rather than pipes: no deadlock however much the tool prints.
  TempDir io;
  std::string in_path = io.write("stdin", input.stdin_text);
  std::string out_path = io.path() + "/stdout";
  std::string err_path = io.path() + "/stderr";

  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), input.args.begin(), input.args.end());
  // These pointers lead into argv_s, which must not grow or change after this.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment is built before fork: between fork and exec only
  // async-signal-safe calls are allowed in a threaded process.
  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Split at the first '=', so A=b=c gives A the value b=c.
    if (eq != std::string::npos) env_map[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : input.env) env_map[k] = v;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env_map) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit codes follow the shell's habit: 126 for failed redirection, 127 when execve returns,
    // which it does only on failure. _exit skips the exit handlers and stdio buffers inherited
    // from the parent.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ToolRun r;
  int status = 0;
  // A failed fork or wait leaves exit_code at -1.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

}  // namespace kb::test
