/*
 * Turns the guide's built-in Markdown into an HTML page, saves it to a temporary file and opens it
 * with a desktop opener. render_markdown_body walks the text line by line with two flags, one for
 * an open code fence and one for an open list, and hands each item's or paragraph's text to
 * inline_markdown. wsl_guide_page puts the embedded head before the body and kTail after it.
 * write_wsl_guide saves that page, and open_wsl_guide starts the opener on the saved file; on each
 * failure the file is removed.
 */
#include "deploy/guide.h"

#include <glib.h>
#include <re2/re2.h>
#include <unistd.h>

#include "common/embedded.h"
#include "common/fs.h"
#include "common/glib.h"
#include "common/run.h"
#include "deploy/deployer.h"

namespace zt::deploy {

namespace {

// Captures the text after the marker, which must be followed by one blank: "  - Run it" captures
// "Run it", while "-x" is no item.
const RE2& bullet_re() {
  static const RE2 kRe(R"(^\s*[-*]\s(.+))");
  return kRe;
}
const RE2& numbered_re() {
  static const RE2 kRe(R"(^\s*\d+\.\s(.+))");
  return kRe;
}

constexpr std::string_view kTail = "\n</body>\n</html>";

// A trailing newline yields a final empty piece, so "a\n" gives {"a", ""} and "" gives {""}. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(text.substr(i));
      return out;
    }
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_list_item(std::string_view text) {
  re2::StringPiece s(text.data(), text.size());
  return RE2::PartialMatch(s, bullet_re()) || RE2::PartialMatch(s, numbered_re());
}

std::string inline_markdown(std::string_view text) {
  static const RE2 kBold(R"(\*\*(.+?)\*\*)");
  static const RE2 kCode("`([^`]+)`");
  static const RE2 kLink(R"(\[(.+?)\]\((.+?)\))");
  // Escaping comes first so the tags inserted next survive, and any quote in a link target is
  // already &#34;. Bold runs before code, so "`a**b**`" yields a strong element inside the code
  // element.
  std::string out = html_escape(text);
  RE2::GlobalReplace(&out, kBold, R"(<strong>\1</strong>)");
  RE2::GlobalReplace(&out, kCode, R"(<code>\1</code>)");
  RE2::GlobalReplace(&out, kLink, R"(<a href="\2">\1</a>)");
  return out;
}

std::string render_markdown_body(std::string_view markdown) {
  std::string out;
  bool in_code = false, in_list = false;
  for (std::string_view line : split_lines(markdown)) {
    // A fence line both opens and closes a block; any text after an opening fence becomes the
    // class "lang-…".
    if (line.substr(0, 3) == "```") {
      if (in_code) {
        out += "</code></pre>\n";
        in_code = false;
        continue;
      }
      if (in_list) {
        out += "</ul>\n";
        in_list = false;
      }
      std::string lang = trim(line.substr(3));
      out += lang.empty() ? "<pre><code>" : "<pre><code class=\"lang-" + html_escape(lang) + "\">";
      in_code = true;
      continue;
    }
    if (in_code) {
      out += html_escape(line) + "\n";
      continue;
    }
    std::string t = trim(line);
    // A nonblank line that is no item ends the list before it is rendered; a blank line ends it
    // further down.
    if (in_list && !t.empty() && !is_list_item(t)) {
      out += "</ul>\n";
      in_list = false;
    }
    std::string item;
    re2::StringPiece s(line.data(), line.size());
    if (line.starts_with("### ")) {
      out += "<h3>" + inline_markdown(line.substr(4)) + "</h3>\n";
    } else if (line.starts_with("## ")) {
      out += "<h2>" + inline_markdown(line.substr(3)) + "</h2>\n";
    } else if (line.starts_with("# ")) {
      out += "<h1>" + inline_markdown(line.substr(2)) + "</h1>\n";
    } else if (t == "---") {
      out += "<hr>\n";
    } else if (RE2::PartialMatch(s, bullet_re(), &item) || RE2::PartialMatch(s, numbered_re(), &item)) {
      if (!in_list) {
        out += "<ul>\n";
        in_list = true;
      }
      out += "<li>" + inline_markdown(item) + "</li>\n";
    } else if (!t.empty()) {
      out += "<p>" + inline_markdown(line) + "</p>\n";
    } else if (in_list) {
      out += "</ul>\n";
      in_list = false;
    }
  }
  // An unclosed fence or list is closed here, so the body's tags always balance.
  if (in_code) out += "</code></pre>\n";
  if (in_list) out += "</ul>\n";
  return out;
}

Result<std::string> wsl_guide_text() { return embedded_files("guide")->read("wsl-networking-guide.markdown"); }

Result<std::string> wsl_guide_page() {
  auto head = ZT_TRY(embedded_files("guide")->read("head.html"));
  auto text = ZT_TRY(wsl_guide_text());
  return head + render_markdown_body(text) + std::string(kTail);
}

Result<std::string> write_wsl_guide() {
  auto page = ZT_TRY(wsl_guide_page());
  // Made 0600: the browser runs as the same user; nobody else needs to read it.
  auto file = ZT_TRY(fs::make_temp_file("zentrill-wsl-guide-*.html"));
  // On a failed write the file is unlinked, so no partial page stays behind.
  if (auto st = fs::write_all(file.fd.get(), page, file.path); !st) {
    ::unlink(file.path.c_str());
    return fail(st.error());
  }
  return file.path;
}

Status open_wsl_guide() {
  auto path = ZT_TRY(write_wsl_guide());
  std::vector<std::string> argv;
  // gio needs its "open" subcommand, while xdg-open takes the path alone.
  if (std::string p = look_path("xdg-open"); !p.empty()) argv = {p, path};
  else if (std::string g = look_path("gio"); !g.empty()) argv = {g, "open", path};
  else {
    ::unlink(path.c_str());  // nobody will read it
    return fail("open guide: no desktop opener found (xdg-open or gio)", ErrorKind::NotFound);
  }
  std::vector<char*> args;
  // The pointers point into argv's strings, so argv must outlive args. The trailing null ends the
  // list for g_spawn_async.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  glib::OwnedError err;
  // Not waited for: the browser may keep running. Without DO_NOT_REAP the child is reaped for us.
  if (!g_spawn_async(nullptr, args.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                     nullptr, nullptr, err.out())) {
    ::unlink(path.c_str());
    return failf(ErrorKind::Process, "open guide: {}", glib::message(err));
  }
  return {};
}

}  // namespace zt::deploy
