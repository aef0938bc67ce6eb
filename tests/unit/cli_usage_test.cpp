// The tool's command line and configuration file, checked before any storage
// exists: no object store is needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tool_process.hpp"

namespace kb::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A configuration whose only volume points at a port where nothing listens.
const char* const kValidConfig = R"({
  // comments are allowed
  "volumes": { "s3": { "url": "http://127.0.0.1:9", "region": "default" } },
  /* storages */
  "storages": {
    "demo": {
      "key_expr": "demo/**",
      "strip_prefix": "demo",
      "volume": { "id": "s3", "bucket": "b",
                  "private": { "access_key": "AK", "secret_key": "SK" } }
    }
  }
})";

// Each run passes no -c, so help must be answered before the tool asks for a configuration file.
// Both levels are tried: the tool's own --help and the one after each listed command.
TEST(CliHelp, EveryLevelAnswersHelpWithoutAConfiguration) {
  auto top = run_tool({{"--help"}});
  EXPECT_EQ(top.exit_code, 0) << top.err;
  for (const char* cmd : {"put", "delete", "get", "status", "import", "shell"}) {
    // The newline, the two spaces and the space after the name tie the match to the start of a row
    // in the command list. A command name that merely occurs in running text doesn't count.
    EXPECT_THAT(top.out, HasSubstr(std::string("\n  ") + cmd + " ")) << cmd;
    auto sub = run_tool({{cmd, "--help"}});
    EXPECT_EQ(sub.exit_code, 0) << cmd << ": " << sub.err;
    EXPECT_THAT(sub.out, HasSubstr(std::string("Usage: kbackend-host -c FILE ") + cmd)) << cmd;
    // Help that was asked for belongs on standard output alone, so anything on standard error
    // fails the case.
    EXPECT_TRUE(sub.err.empty()) << cmd << ": " << sub.err;
  }
}

// One wrong command line. The args are the words after the program's name, and an empty list runs
// the tool bare. Both texts are matched as substrings, which is why later rows shorten the hint to
// the command and its --help.
struct UsageCase {
  std::vector<std::string> args;
  std::string message;  // on standard error
  std::string hint;     // the --help it points to
};

// A mistake inside a command points to that command's help, and one before or in the command's
// name points to the tool's help. A missing configuration file also counts as the latter, even
// though "status" was named. Each case must give exit code 2, its message and its hint on standard
// error, and nothing on standard output.
TEST(CliUsage, MistakesExitWithTwoAndPointToHelp) {
  const std::vector<UsageCase> cases = {
      {{}, "missing COMMAND", "Try 'kbackend-host --help'."},
      {{"frob"}, "unknown command 'frob'", "Try 'kbackend-host --help'."},
      {{"--frob", "status"}, "unknown option '--frob'", "Try 'kbackend-host --help'."},
      {{"-c"}, "option '-c' needs a value", "Try 'kbackend-host --help'."},
      {{"status"}, "a configuration file is needed: -c FILE", "Try 'kbackend-host --help'."},
      {{"put"}, "put: missing KEY", "Try 'kbackend-host put --help'."},
      {{"put", "a/b"}, "put: missing VALUE (or --file PATH)", "Try 'kbackend-host put --help'."},
      {{"put", "a/b", "v", "--file", "f"}, "put: give either VALUE or --file PATH, not both", "put --help"},
      {{"put", "a/*", "v"}, "put: invalid KEY: 'a/*' holds a wildcard", "put --help"},
      {{"put", "a//b", "v"}, "put: invalid KEY:", "put --help"},
      {{"put", "a/b", "v", "--encoding"}, "put: option '--encoding' needs a value", "put --help"},
      {{"delete", "a/**"}, "delete: invalid KEY: 'a/**' holds a wildcard", "delete --help"},
      {{"delete", "a", "b"}, "delete: unexpected argument 'b'", "delete --help"},
      {{"get", "a/#"}, "get: invalid SELECTOR:", "get --help"},
      {{"get", "a", "--xml"}, "get: unknown option '--xml'", "get --help"},
      {{"status", "extra"}, "status: unexpected argument 'extra'", "status --help"},
      {{"import", "/nonexistent-dir", "p"}, "import: '/nonexistent-dir' is not a folder", "import --help"},
      {{"import", ".", "p/*"}, "import: invalid PREFIX:", "import --help"},
      {{"import", ".", "p", "--jobs", "0"}, "import: --jobs needs a number from 1 to 256, not '0'", "import --help"},
  };
  for (const auto& c : cases) {
    // With a configuration too: argument mistakes are found before it is read.
    std::vector<std::string> args = c.args;
    // The path doesn't exist, so reading it too early would give a "cannot open" error in place of
    // the expected one: {"put"} runs as "-c /nonexistent.json put" and must still say "missing
    // KEY". Three kinds of case stay as they are: the empty one, the bare "-c" whose missing value
    // is the point, and those starting with "status", one of which tests that -c is absent.
    if (!args.empty() && args[0] != "-c" && args[0] != "status") args.insert(args.begin(), {"-c", "/nonexistent.json"});
    auto r = run_tool({args});
    // Shows the arguments as really run, with the added -c, so a failure can be repeated by hand.
    std::string where = testing::PrintToString(args);
    EXPECT_EQ(r.exit_code, 2) << where << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << where;
    EXPECT_THAT(r.err, HasSubstr(c.hint)) << where;
    EXPECT_TRUE(r.out.empty()) << where << ": " << r.out;
  }
}

// One faulty configuration file. The text is the whole content of the file, and the name only
// labels failures. A message is split into parts where its middle is left open: "key_expr invalid"
// wants the property's prefix and the offending 'a//b', but not the words between them.
struct ConfigCase {
  std::string name;
  std::string text;
  std::vector<std::string> message_parts;  // each must appear, with the file's path
};

// The cases go from the whole file down to single properties: JSON syntax, the top-level object,
// volumes, storages, then the properties of storage 'st'. Each must end with exit code 2, before
// any status is printed.
TEST(CliConfigFile, ErrorsNameTheFileTheStorageAndTheProperty) {
  const std::string volumes = R"("volumes": { "s3": { "url": "http://127.0.0.1:9" } })";
  // Wraps the given JSON as the only storage, 'st', beside a valid volume 's3', so that the
  // storage is the only thing wrong. For example, "3" gives { "volumes": {...}, "storages": {
  // "st": 3 } }. The argument goes in unquoted, so it must be a JSON value itself.
  auto with_storage = [&](const std::string& storage) {
    return "{ " + volumes + R"(, "storages": { "st": )" + storage + " } }";
  };
  const std::vector<ConfigCase> cases = {
      {"not json", "{ \"volumes\": ", {"not valid JSON"}},
      {"not an object", "[1, 2]", {"must hold an object with 'volumes' and 'storages'"}},
      {"no volumes", R"({ "storages": {} })", {"'volumes' must be an object with at least one volume"}},
      {"volume not an object", R"({ "volumes": { "s3": "x" }, "storages": {} })",
       {"volume 's3': must be an object of properties, not a string"}},
      {"no storages", "{ " + volumes + " }", {"'storages' must be an object with at least one storage"}},
      {"storage not an object", with_storage("3"), {"storage 'st': must be an object, not a number"}},
      {"key_expr missing", with_storage(R"({ "volume": "s3" })"), {"storage 'st': property 'key_expr': missing"}},
      {"key_expr a number", with_storage(R"({ "key_expr": 5, "volume": "s3" })"),
       {"storage 'st': property 'key_expr': must be a key expression string, not a number"}},
      {"key_expr invalid", with_storage(R"({ "key_expr": "a//b", "volume": "s3" })"),
       {"storage 'st': property 'key_expr': ", "a//b"}},
      {"strip_prefix invalid", with_storage(R"({ "key_expr": "a/**", "strip_prefix": "a/", "volume": "s3" })"),
       {"storage 'st': property 'strip_prefix': "}},
      {"complete not a boolean", with_storage(R"({ "key_expr": "a/**", "complete": "yes", "volume": "s3" })"),
       {"storage 'st': property 'complete': must be a boolean, not a string"}},
      {"volume missing", with_storage(R"({ "key_expr": "a/**" })"), {"storage 'st': property 'volume': missing"}},
      {"volume unknown", with_storage(R"({ "key_expr": "a/**", "volume": "s4" })"),
       {"storage 'st': property 'volume': unknown volume 's4' (volumes in the file: 's3')"}},
      {"volume object without id", with_storage(R"({ "key_expr": "a/**", "volume": { "bucket": "b" } })"),
       {"storage 'st': property 'volume': an object needs 'id'"}},
      {"volume a number", with_storage(R"({ "key_expr": "a/**", "volume": 1 })"),
       {"storage 'st': property 'volume': must be a volume id or an object with 'id', not a number"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Every case writes the same file name in one shared folder. That works because run_tool has
    // given back the exit code of the run before by the time the next text is written.
    std::string path = dir.write("config.json", c.text);
    auto r = run_tool({{"-c", path, "status"}});
    EXPECT_EQ(r.exit_code, 2) << c.name << "\n" << r.err;
    // The program's name and the path come first in the message, so the user sees which file to
    // mend.
    EXPECT_THAT(r.err, HasSubstr("kbackend-host: " + path + ": ")) << c.name;
    for (const auto& part : c.message_parts) EXPECT_THAT(r.err, HasSubstr(part)) << c.name;
    EXPECT_TRUE(r.out.empty()) << c.name;
  }
}

// Failures of the setup share exit code 2 with mistakes on the command line. The run never gets as
// far as a storage.
TEST(CliConfigFile, MissingFileAndUnloadablePluginAreSetupErrors) {
  auto missing = run_tool({{"-c", "/nonexistent/kb.json", "status"}});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_THAT(missing.err, HasSubstr("/nonexistent/kb.json: cannot open: No such file or directory"));

  TempDir dir;
  // The configuration has to be valid here: an error in it would also exit with 2, but the run
  // would end before it tried the plug-in.
  std::string path = dir.write("config.json", kValidConfig);
  auto bad_plugin = run_tool({{"-c", path, "--plugin", "/nonexistent/libkbackend_s3.so", "status"}});
  EXPECT_EQ(bad_plugin.exit_code, 2) << bad_plugin.err;
  EXPECT_THAT(bad_plugin.err, HasSubstr("cannot load the plug-in /nonexistent/libkbackend_s3.so"));
}

// A misspelt property gives a warning and doesn't make the file invalid. The exit code isn't
// checked, because the wrong plug-in path makes the run fail anyway.
TEST(CliConfigFile, UnknownEntriesAreReportedAndIgnored) {
  TempDir dir;
  std::string text = kValidConfig;
  // Replacing zero characters inserts the text. The storage then holds "strip_prefx" right before
  // the correct "strip_prefix", so the unknown name is the only thing to report.
  text.replace(text.find("\"strip_prefix\""), 0, "\"strip_prefx\": \"demo\", ");
  std::string path = dir.write("config.json", text);
  // A wrong plug-in path ends the run right after the file was read.
  auto r = run_tool({{"-c", path, "--plugin", "/nonexistent.so", "status"}});
  EXPECT_THAT(r.err, HasSubstr(path + ": storage 'demo': unknown property 'strip_prefx' ignored"));
  EXPECT_THAT(r.err, Not(HasSubstr("not valid JSON")));
}

}  // namespace
}  // namespace kb::test
