/*
 * Runs nm on the built plug-in and checks that create_volume is the one symbol its dynamic table
 * defines.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace kb {
namespace {

struct PipeClose {
  void operator()(std::FILE* f) const { pclose(f); }
};

// "<type letter> <name>" for every symbol the library defines in its dynamic table.
std::set<std::string> defined_dynamic_symbols(const std::string& library, int& exit_status) {
  std::set<std::string> out;
  std::string command = "nm -D --defined-only --format=posix '" + library + "'";
  std::unique_ptr<std::FILE, PipeClose> pipe(popen(command.c_str(), "r"));
  if (!pipe) {
    exit_status = -1;
    return out;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::istringstream fields(line);
    std::string name, type;
    // The posix format puts the name before the type, so the two are swapped here; a line with
    // fewer than two fields is skipped.
    if (fields >> name >> type) out.insert(type + " " + name);
  }
  // Released first, so that the deleter does not close the stream again, and closed by hand to get
  // nm's exit status.
  exit_status = pclose(pipe.release());
  return out;
}

TEST(PluginSymbolsTest, ExportsCreateVolumeOnly) {
  int status = 0;
  auto symbols = defined_dynamic_symbols(KB_PLUGIN_PATH, status);
  ASSERT_EQ(status, 0) << "nm failed on " << KB_PLUGIN_PATH;
  EXPECT_EQ(symbols, (std::set<std::string>{"T create_volume"}));
}

}  // namespace
}  // namespace kb
