#pragma once
#ifndef ZT_INTERNAL_APP
#error "app/flags.h is internal to zt_app"
#endif
// The flags of the program and of its commands `status` and `history`, read one way: one or two
// dashes, the value after "=" or as the next word, a switch takes a value only after "=" (1, t,
// true, 0, f, false in the usual cases); "-h" and "-help" ask for the usage. And their usage
// lines: each flag with its one-line meaning, aligned.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zt::app::flags {

struct Flag {
  const char* name;
  const char* value;  // what the usage shows for the value ("N", "FILE"); "" for a switch
  const char* help;   // one line, with the default where there is one
};

// What the command line held. `help`: -h or -help was given (the rest is not read); `error`: the
// usage error's line (empty when none); `words`: the words that are not flags, in order (every
// word after "--" is one).
struct Parsed {
  bool help = false;
  std::string error;
  std::vector<std::string> words;
};

// `set` takes each flag with its value ("true" or "false" for a switch) and answers the usage
// error's line when the value will not do.
using SetFn = std::function<std::optional<std::string>(const Flag& flag, const std::string& value)>;
Parsed parse(const std::vector<std::string>& args, std::span<const Flag> table, const SetFn& set);

// "  -port N     help", one line a flag in the table's order, the helps in one column: the given
// one, or two spaces after the longest flag.
std::string usage(std::span<const Flag> table, size_t column = 0);
// One such line: two spaces, `left`, and `help` from `column` on (on a line of its own, indented
// to the column, when `left` reaches it).
std::string usage_line(std::string_view left, std::string_view help, size_t column);

}  // namespace zt::app::flags
