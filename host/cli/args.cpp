/*
 * Turns command-line words into options and positionals in two stages. parse_global reads up to
 * the first word that is not an option, takes it as the command and hands on the rest unread;
 * parse_command then checks that rest against the command's CommandSyntax. split_words makes a
 * word list out of a single line of text. All three write to their outputs as they go, so after a
 * false return the outputs may be partly filled.
 */
#include "host/cli/args.hpp"

#include <fmt/format.h>

namespace kb::cli {

std::optional<std::string> CommandArgs::value(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

bool parse_global(std::span<const std::string> words, GlobalOptions& out, UsageError& err) {
  std::size_t i = 0;
  // Moves the shared index onto the value, so the loop's own step then passes it. The value is
  // taken as it is, even with a leading '-': "-c -v" sets the path to "-v".
  auto take_value = [&](const std::string& opt, std::optional<std::string>& slot) {
    if (i + 1 >= words.size()) {
      err = {"", fmt::format("option '{}' needs a value", opt)};
      return false;
    }
    slot = words[++i];
    return true;
  };
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-h" || w == "--help") {
      out.help = true;
    } else if (w == "-c" || w == "--config") {
      if (!take_value(w, out.config_path)) return false;
    } else if (w.starts_with("--config=")) {
      // 9 is the length of "--config=", and of "--plugin=" below. Nothing after the '=' gives an
      // empty path, which still counts as set.
      out.config_path = w.substr(9);
    } else if (w == "--plugin") {
      if (!take_value(w, out.plugin_path)) return false;
    } else if (w.starts_with("--plugin=")) {
      out.plugin_path = w.substr(9);
    } else if (w == "-v" || w == "--verbose") {
      ++out.verbosity;
    } else if (w == "-vv") {
      out.verbosity += 2;
    } else if (w.starts_with("-")) {
      err = {"", fmt::format("unknown option '{}'", w)};
      return false;
    } else {
      // Options after the command belong to it: "-v get -h" raises the verbosity here and leaves
      // "-h" in command_args.
      out.command = w;
      out.command_args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      return true;
    }
  }
  // Reached when no command was named; that is no error here, so the caller has to look at
  // out.command.
  return true;
}

bool parse_command(const CommandSyntax& syntax, std::span<const std::string> words, CommandArgs& out,
                   UsageError& err) {
  bool options_done = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A lone "-" and an empty word count as positionals. A value such as "-5" needs "--" before
    // it.
    if (options_done || w.size() < 2 || w[0] != '-') {
      out.positionals.push_back(w);
      continue;
    }
    if (w == "--") {
      options_done = true;
      continue;
    }
    if (w == "-h" || w == "--help") {
      out.help = true;
      continue;
    }
    std::string name = w;
    std::optional<std::string> inline_value;
    // Only the first '=' splits, so "--file=a=b" gives the value "a=b". Short options are not
    // split at all.
    if (auto eq = w.find('='); eq != std::string::npos && w.starts_with("--")) {
      name = w.substr(0, eq);
      inline_value = w.substr(eq + 1);
    }
    if (syntax.value_options.contains(name)) {
      if (!inline_value) {
        if (i + 1 >= words.size()) {
          err = {syntax.name, fmt::format("option '{}' needs a value", name)};
          return false;
        }
        inline_value = words[++i];
      }
      // When an option is repeated, the last value wins.
      out.values[name] = *inline_value;
    } else if (syntax.flag_options.contains(name) && !inline_value) {
      out.flags.insert(name);
    } else {
      // A flag given a value, such as "--json=1", also ends up here.
      err = {syntax.name, fmt::format("unknown option '{}'", w)};
      return false;
    }
  }
  // Comes before the counts, so asking for help works without the required positionals.
  if (out.help) return true;
  if (out.positionals.size() < syntax.min_positionals) {
    // The count so far is the index of the first missing one. positional_names needs an entry for
    // each required position, or at() throws.
    err = {syntax.name, fmt::format("missing {}", syntax.positional_names.at(out.positionals.size()))};
    return false;
  }
  if (out.positionals.size() > syntax.max_positionals) {
    err = {syntax.name, fmt::format("unexpected argument '{}'", out.positionals[syntax.max_positionals])};
    return false;
  }
  return true;
}

bool split_words(const std::string& line, std::vector<std::string>& out, std::string& err) {
  std::string cur;
  // Kept apart from cur so that '' or "" still yields an empty word.
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        cur += line[++i];
      } else {
        cur += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is cleared before the next word.
      cur.clear();
      in_word = false;
    } else {
      // A backslash that ends the line also lands here and is kept.
      cur += c;
      in_word = true;
    }
  }
  if (quote != 0) {
    err = fmt::format("unterminated {} quote", quote == '"' ? "double" : "single");
    return false;
  }
  if (in_word) out.push_back(std::move(cur));
  return true;
}

}  // namespace kb::cli
