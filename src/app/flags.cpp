/*
 * Parses command-line words against a caller's table of flags and renders their usage lines.
 * `parse` walks the words once, left to right, and hands each known flag with its value to `set`.
 * It stops at the first error, at a help request or at "--". A flag whose `value` placeholder is
 * empty is a switch and takes a value only through "=". `usage` shares one help column across all
 * lines, taken from the longest left part unless a column is given.
 */
#include "app/flags.h"

#include <algorithm>
#include <fmt/format.h>

namespace zt::app::flags {

namespace {

// Only these twelve spellings are accepted; anything else, "yes" or "" included, gives nullopt,
// which `parse` reports as an invalid boolean.
std::optional<bool> parse_switch(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// For example, {"port", "N"} gives "-port N", and a switch {"v", ""} gives "-v".
std::string left_of(const Flag& f) { return *f.value ? fmt::format("-{} {}", f.name, f.value) : fmt::format("-{}", f.name); }

}  // namespace

Parsed parse(const std::vector<std::string>& args, std::span<const Flag> table, const SetFn& set) {
  Parsed p;
  // The partial `Parsed` is returned, so the words gathered before the error stay in it.
  auto error = [&](std::string line) {
    p.error = std::move(line);
    return p;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      p.words.insert(p.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      p.words.push_back(a);
      continue;
    }
    // One or two dashes are stripped; "---x" leaves "-x", and "-=x" leaves "=x", both rejected
    // next.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return error(fmt::format("bad flag syntax: {}", a));
    std::optional<std::string> value;
    // Only the first "=" splits: "-a=b=c" gives value "b=c", and "-a=" gives an empty value that
    // still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // This is checked before the table, so "-h" works without a table entry and shadows any table
    // flag of that name; the words after it are not read.
    if (name == "h" || name == "help") {
      p.help = true;
      return p;
    }
    auto flag = std::find_if(table.begin(), table.end(), [&](const Flag& f) { return name == f.name; });
    if (flag == table.end()) return error(fmt::format("flag provided but not defined: -{}", name));
    if (!*flag->value) {
      bool on = true;
      if (value) {
        auto b = parse_switch(*value);
        if (!b) return error(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
        on = *b;
      }
      value = on ? "true" : "false";
    } else if (!value) {
      // A valued flag without "=" takes the next word whatever it is, so "-config -x" sets "-x".
      if (i + 1 >= args.size()) return error(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    // Flags are set in order, so the ones before a refused value have already been applied.
    if (auto bad = set(*flag, *value)) return error(std::move(*bad));
  }
  return p;
}

std::string usage_line(std::string_view left, std::string_view help, size_t column) {
  std::string s = fmt::format("  {}", left);
  // At least two spaces must separate left from help. With column 10, "  -port N" (9) moves help
  // to the next line; "  -v" (4) pads 6.
  if (s.size() + 1 >= column) s += "\n" + std::string(column, ' ');
  else s += std::string(column - s.size(), ' ');
  s += help;
  s += '\n';
  return s;
}

std::string usage(std::span<const Flag> table, size_t column) {
  // Longest left plus 4 (indent and gap); for example, "-config FILE" (12) gives 16.
  if (column == 0)
    for (const auto& f : table) column = std::max(column, left_of(f).size() + 4);
  std::string s;
  for (const auto& f : table) s += usage_line(left_of(f), f.help, column);
  return s;
}

}  // namespace zt::app::flags
