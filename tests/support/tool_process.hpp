#pragma once
// Runs the kbackend-host tool as a child process and collects what it printed.

#include <map>
#include <string>
#include <vector>

namespace kb::test {

struct ToolRun {
  int exit_code = -1;  // 128+N when killed by signal N
  std::string out;
  std::string err;
};

struct ToolInput {
  std::vector<std::string> args;            // after the program name
  std::string stdin_text;                   // fed on standard input, then closed
  std::map<std::string, std::string> env;   // added to (or replacing in) this process's environment
};

// The tool built with the tests (KB_HOST_TOOL_PATH).
ToolRun run_tool(const ToolInput& input);
// Any program, by absolute path.
ToolRun run_program(const std::string& program, const ToolInput& input);

// A file in a fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name and gives the full path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace kb::test
