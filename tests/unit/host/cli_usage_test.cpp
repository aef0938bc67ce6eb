// The tool's command line and configuration file, checked before any storage
// exists: no object store is needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// Runs the built tool as a child process and checks its exit code, standard output and standard
// error. The tests follow the order in which a run can fail: the arguments, the configuration
// file, the plug-in, then the storages and the files to send. In these tests an exit code of 2
// goes with mistakes in the command line or the setup, and 1 with work that failed after the setup
// was read. Where a configuration gives a volume, its address is a local port at which nothing
// listens, so a storage that is tried cannot be created.
TEST(CliHelp, EveryLevelAnswersHelpWithoutAConfiguration) {
  auto top = run_tool({{"--help"}});
  EXPECT_EQ(top.exit_code, 0) << top.err;
  for (const char* cmd : {"put", "delete", "get", "status", "import", "shell"}) {
    // The search starts with the line feed and the indent, so a command merely mentioned in a
    // sentence of the help does not count as listed.
    EXPECT_THAT(top.out, HasSubstr(std::string("\n  ") + cmd + " ")) << cmd;
    // No -c is given, so the help of a command has to be answered before a configuration is asked
    // for.
    auto sub = run_tool({{cmd, "--help"}});
    EXPECT_EQ(sub.exit_code, 0) << cmd << ": " << sub.err;
    EXPECT_THAT(sub.out, HasSubstr(std::string("Usage: kbackend-host -c FILE ") + cmd)) << cmd;
    EXPECT_TRUE(sub.err.empty()) << cmd << ": " << sub.err;
  }
}

// One wrong command line. Both texts are looked for as parts of standard error, so a shortened
// hint such as "put --help" is enough.
struct UsageCase {
  std::vector<std::string> args;
  std::string message;  // on standard error
  std::string hint;     // the --help it points to
};

TEST(CliUsage, MistakesExitWithTwoAndPointToHelp) {
  // Apart from the fault under test, the arguments are kept valid. The import cases with "." name
  // a folder that exists, so the complaint is about the prefix or the number of jobs and not about
  // the folder.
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
    // {"put"} runs as -c /nonexistent.json put; had the file been opened first, the error would be
    // about the file. The command lines that begin with -c or status stay as they are, since one
    // tests -c without its value and another the missing configuration. The empty one stays empty,
    // and testing for that first keeps args[0] valid.
    if (!args.empty() && args[0] != "-c" && args[0] != "status") args.insert(args.begin(), {"-c", "/nonexistent.json"});
    auto r = run_tool({args});
    std::string where = testing::PrintToString(args);
    EXPECT_EQ(r.exit_code, 2) << where << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << where;
    EXPECT_THAT(r.err, HasSubstr(c.hint)) << where;
    EXPECT_TRUE(r.out.empty()) << where << ": " << r.out;
  }
}

struct ConfigCase {
  std::string name;
  std::string text;
  std::vector<std::string> message_parts;  // each must appear, with the file's path
};

TEST(CliConfigFile, ErrorsNameTheFileTheStorageAndTheProperty) {
  // One valid volume, reused so that the storage under test is the only thing wrong in the file.
  const std::string volumes = R"("volumes": { "s3": { "url": "http://127.0.0.1:9" } })";
  // Wraps the given text as the storage 'st', the name that the expected messages repeat.
  auto with_storage = [&](const std::string& storage) {
    return "{ " + volumes + R"(, "storages": { "st": )" + storage + " } }";
  };
  // In the first case the text { "volumes": and its final space take 13 characters, so the end,
  // where a value is missing, is column 14. An entry with several parts needs all of them in the
  // message, as the invalid key_expr must be quoted back.
  const std::vector<ConfigCase> cases = {
      {"not json", "{ \"volumes\": ", {"line 1, column 14: not valid JSON5: the text ends where a value was expected"}},
      {"not an object", "[1, 2]", {"must hold an object with 'volumes' and 'storages'"}},
      {"no volumes", R"({ "storages": {} })", {"'volumes' must be an object with at least one volume"}},
      {"volume not an object", R"({ "volumes": { "s3": "x" }, "storages": {} })",
       {"volume 's3': must be an object of properties, not a string"}},
      {"storages not an object", "{ " + volumes + R"(, "storages": [] })",
       {"'storages' must be an object of storages, not an array"}},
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
    std::string path = dir.write("config.json", c.text);
    auto r = run_tool({{"-c", path, "status"}});
    EXPECT_EQ(r.exit_code, 2) << c.name << "\n" << r.err;
    // The message starts with the tool's name and the path, so a user with several files knows
    // which one is meant.
    EXPECT_THAT(r.err, HasSubstr("kbackend-host: " + path + ": ")) << c.name;
    for (const auto& part : c.message_parts) EXPECT_THAT(r.err, HasSubstr(part)) << c.name;
    EXPECT_TRUE(r.out.empty()) << c.name;
  }
}

TEST(CliConfigFile, MissingFileAndUnloadablePluginAreSetupErrors) {
  auto missing = run_tool({{"-c", "/nonexistent/kb.json", "status"}});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_THAT(missing.err, HasSubstr("/nonexistent/kb.json: cannot open: No such file or directory"));

  TempDir dir;
  // A valid file, so that the run gets past reading it and the plug-in is what fails.
  std::string path = dir.write("config.json", kValidConfig);
  auto bad_plugin = run_tool({{"-c", path, "--plugin", "/nonexistent/libkbackend_s3.so", "status"}});
  EXPECT_EQ(bad_plugin.exit_code, 2) << bad_plugin.err;
  EXPECT_THAT(bad_plugin.err, HasSubstr("cannot load the plug-in /nonexistent/libkbackend_s3.so"));
}

TEST(CliConfigFile, UnknownEntriesAreReportedAndIgnored) {
  TempDir dir;
  std::string text = kValidConfig;
  // Replacing zero characters inserts the misspelled property in front of the correct one, which
  // stays in place.
  text.replace(text.find("\"strip_prefix\""), 0, "\"strip_prefx\": \"demo\", ");
  std::string path = dir.write("config.json", text);
  // A wrong plug-in path ends the run right after the file was read.
  auto r = run_tool({{"-c", path, "--plugin", "/nonexistent.so", "status"}});
  // The exit code is not checked, because the wrong plug-in path fails the run anyway. What
  // matters is that the warning was printed before that.
  EXPECT_THAT(r.err, HasSubstr(path + ": storage 'demo': unknown property 'strip_prefx' ignored"));
  // kValidConfig holds both kinds of comment, which must not count as syntax errors.
  EXPECT_THAT(r.err, Not(HasSubstr("not valid JSON")));
}

// A secret_key broken in the ways people break strings: the message points at
// the place and never shows what was read there.
TEST(CliConfigFile, SyntaxErrorsNameLineAndColumnAndNeverTheText) {
  const std::string secret = "wJalrXUtnFEMIK7MDENGbPxRfiCYzEXAMPLEKEY";
  struct Broken {
    std::string name;
    std::string secret_text;  // as written after `secret_key: `
    std::size_t line, column;
  };
  // The value starts at column 19, after six spaces and "secret_key: ", so the 39 characters after
  // its opening quote fill columns 20 to 58. The bad escape then stands at 59. The raw line break
  // comes after 10 characters, at 30. Without the closing quote the string runs on over the braces
  // to the line's end at 69. With the quote at 59 and a space at 60, the name that lacks a comma
  // before it begins at 61.
  const std::vector<Broken> cases = {
      {"a bad escape", "'" + secret + "\\1'", 5, 59},
      {"a raw line break", "'" + secret.substr(0, 10) + "\n" + secret.substr(10) + "'", 5, 30},
      {"a missing quote", "'" + secret + ", }", 5, 69},
      {"a missing comma after it", "'" + secret + "' access_key: 'AK'", 5, 61},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string text = "{\n  volumes: { s3: { url: 'http://127.0.0.1:9' } },\n  storages: {\n"
                       "    demo: { key_expr: 'demo/**', volume: { id: 's3', bucket: 'b', private: {\n"
                       "      secret_key: " + c.secret_text + " } } },\n  },\n}\n";
    std::string path = dir.write("config.json5", text);
    auto r = run_tool({{"-c", path, "status"}});
    EXPECT_EQ(r.exit_code, 2) << c.name << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr(fmt::format("kbackend-host: {}: line {}, column {}: not valid JSON5: ", path,
                                             c.line, c.column)))
        << c.name;
    // Looks for pieces of 8 characters at offsets 0, 8, 16 and 24. A message that quoted 15 or
    // more characters in a row from the first 32 would contain one of them whole, so partial
    // quotes are noticed as well as full ones.
    for (std::size_t k = 0; k + 8 <= secret.size(); k += 8) {
      EXPECT_THAT(r.err, Not(HasSubstr(secret.substr(k, 8)))) << c.name << ": " << r.err;
    }
  }
}

TEST(CliConfigFile, ReadsTheRouterConfigurationsJson5) {
  TempDir dir;
  // Mixes bare names, both kinds of quotes and trailing commas, none of which plain JSON allows
  // except the double quotes.
  std::string path = dir.write("config.json5", R"({
  volumes: { s3: { url: 'http://127.0.0.1:9', region: 'default', }, },
  storages: {
    demo: {
      key_expr: 'demo/**', strip_prefix: 'demo', complete: false,
      volume: { id: 's3', bucket: 'b', reuse_bucket: true, private: { access_key: "AK", secret_key: 'SK', }, },
    },
  },
})");
  auto r = run_tool({{"-c", path, "status"}});
  // The storage cannot reach port 9, and says so: the file itself was read.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(path + ": storage 'demo': not created: "));
  // The status is still printed as JSON when a storage fails. The volume is listed, and the
  // storage carries its error in place of being left out.
  auto status = nlohmann::json::parse(r.out);
  EXPECT_TRUE(status["volumes"].contains("s3")) << r.out;
  EXPECT_TRUE(status["storages"]["demo"].contains("error")) << r.out;
}

TEST(CliConfigFile, VolumesAloneServeStatusAndCommandsThatNeedAStorageSaySo) {
  TempDir dir;
  // A file without 'storages' and one with an empty object must behave alike.
  for (const std::string storages : {"", ", storages: {}"}) {
    std::string path = dir.write("config.json5", "{ volumes: { s3: { url: 'http://127.0.0.1:9' } }" + storages + " }");
    auto status = run_tool({{"-c", path, "status"}});
    // With no storage to create, nothing fails, although the volume's address does not answer.
    EXPECT_EQ(status.exit_code, 0) << status.err;
    auto j = nlohmann::json::parse(status.out);
    EXPECT_TRUE(j["volumes"].contains("s3")) << status.out;
    EXPECT_EQ(j["storages"], nlohmann::json::object()) << status.out;

    // The arguments are valid, and import is given a folder that exists, so the only thing left to
    // report is the missing storage.
    const std::vector<std::pair<std::string, std::vector<std::string>>> needing = {
        {"get", {"get", "demo/**"}},
        {"put", {"put", "demo/a", "v"}},
        {"delete", {"delete", "demo/a"}},
        {"import", {"import", dir.path(), "demo"}},
    };
    for (const auto& [name, args] : needing) {
      std::vector<std::string> words = {"-c", path};
      words.insert(words.end(), args.begin(), args.end());
      auto r = run_tool({words});
      EXPECT_EQ(r.exit_code, 2) << name << ": " << r.err;
      EXPECT_THAT(r.err, HasSubstr(path + ": no storage is configured ('storages' is empty): " + name + " needs one"))
          << name;
    }
  }
}

TEST(CliConfigFile, AFileWithoutEndIsRefusedAtItsBound) {
  auto r = run_tool({{"-c", "/dev/zero", "status"}});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  // The bound is 16 MiB, 16 * 1024 * 1024. /dev/zero never reaches an end and has no useful size
  // to ask for, so the reading itself has to stop there.
  EXPECT_THAT(r.err, HasSubstr("/dev/zero: larger than 16777216 bytes"));
}

// Files that open but cannot be read: a folder, and /proc/self/mem, which
// looks like an empty regular file and fails on the first read.
TEST(CliFiles, FilesThatCannotBeReadEndInAMessageAndExitOne) {
  TempDir dir;
  std::string path = dir.write("config.json", kValidConfig);
  auto folder = run_tool({{"-c", path, "put", "demo/a", "--file", dir.path()}});
  EXPECT_EQ(folder.exit_code, 1) << folder.err;
  // The exit code alone would not show which fault was met, because a storage that cannot be
  // created also gives 1. The message with the path and the system's reason does.
  EXPECT_THAT(folder.err, HasSubstr(dir.path() + ": cannot read: Is a directory"));

  auto mem = run_tool({{"-c", path, "put", "demo/a", "--file", "/proc/self/mem"}});
  EXPECT_EQ(mem.exit_code, 1) << mem.err;
  EXPECT_THAT(mem.err, HasSubstr("/proc/self/mem: cannot read: Input/output error"));

  TempDir tree;
  tree.write("good.txt", "fine");
  // The link puts a file that fails on its first read into the folder beside a readable one. The
  // message must name the link's own path, not its target.
  ASSERT_EQ(::symlink("/proc/self/mem", (tree.path() + "/bad").c_str()), 0);
  auto import = run_tool({{"-c", path, "import", tree.path(), "demo"}});
  EXPECT_EQ(import.exit_code, 1) << import.err;
  EXPECT_THAT(import.err, HasSubstr(tree.path() + "/bad: cannot read: Input/output error"));
  // Both files are counted. The good one is not imported either, since nothing listens at the
  // volume's address.
  EXPECT_THAT(import.out, HasSubstr("imported 0 of 2 files"));
}

// A sparse file takes no disk: it shows that the bound holds before a byte is
// read, for put and for import.
TEST(CliFiles, AFileLargerThanOnePutCanCarryIsRefusedBeforeItIsRead) {
  TempDir dir;
  std::string path = dir.write("config.json", kValidConfig);
  // A folder of its own, so that import meets the large file only and not the configuration.
  TempDir tree;
  const std::string big = tree.write("big.bin", "");
  // One byte past the bound: 5 * 2^30 is 5368709120. The shift is done in off_t because the result
  // does not fit in a 32-bit int.
  ASSERT_EQ(::truncate(big.c_str(), (off_t{5} << 30) + 1), 0);
  for (const auto& words : std::vector<std::vector<std::string>>{{"-c", path, "put", "demo/a", "--file", big},
                                                                 {"-c", path, "import", tree.path(), "demo"}}) {
    auto r = run_tool({words});
    // words[2] is the command, after -c and the path, and labels the failure.
    EXPECT_EQ(r.exit_code, 1) << words[2] << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(big + ": larger than 5368709120 bytes")) << words[2];
  }
}

// Output the system refuses, on either stream, and input without end: a
// message and a failure, never an abort or a success with nothing shown.
TEST(CliStreams, RefusedOutputAndEndlessInputEndInAFailure) {
  TempDir dir;
  // Volumes without storages: status then succeeds with exit code 0 when its output can be
  // written, so the 1 expected below comes from the refused output.
  const std::string path = dir.write("config.json5", "{ volumes: { s3: { url: 'http://127.0.0.1:9' } } }");
  const std::string tool = KB_HOST_TOOL_PATH;
  struct Case {
    const char* name;
    std::string shell_command;
    int exit_code;
    // Empty when standard error itself goes to /dev/full, since no message can arrive and the exit
    // code is all that remains. An unknown command normally exits with 2; the 1 expected there
    // shows that the failed write was noticed.
    std::optional<std::string> err;  // in the standard error, when it is not the refusing stream
  } cases[] = {
      {"output to a full disk", tool + " -c " + path + " status >/dev/full", 1,
       "kbackend-host: cannot write the output: No space left on device"},
      {"messages to a full disk", tool + " frob 2>/dev/full", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run through a shell, because the redirection to /dev/full has to be set up before the tool
    // starts.
    auto r = run_program("/bin/sh", {{"-c", c.shell_command}});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.err) EXPECT_THAT(r.err, HasSubstr(*c.err));
  }

  // 2 << 20 is 2097152 characters, twice the limit, so the rest of the line must be discarded too
  // and not taken for a command. The help on the next line shows that the session found the start
  // of that line again.
  auto shell = run_tool({{"-c", path, "shell"}, std::string(2 << 20, 'x') + "\nhelp\n"});
  // The skipped line counts as a mistake in the final exit code, even though the command after it
  // succeeded.
  EXPECT_EQ(shell.exit_code, 2) << shell.err;
  EXPECT_THAT(shell.err, HasSubstr("a line longer than 1048576 bytes is skipped"));
  EXPECT_THAT(shell.out, HasSubstr("end the session")) << "the line after the long one ran";
}

}  // namespace
}  // namespace kb::test
