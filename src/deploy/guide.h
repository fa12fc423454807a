#pragma once
// The WSL networking guide: a small Markdown text turned into a web page, written to a temporary
// file and opened with the desktop's default opener.
#include <string>
#include <string_view>

#include "common/error.h"

namespace zt::deploy {

// HTML of the body for exactly the constructs the guide uses: headings, rules, bullet and
// numbered items (one unordered list), fenced code blocks, paragraphs, bold, inline code, links.
std::string render_markdown_body(std::string_view markdown);
bool is_list_item(std::string_view text);
std::string inline_markdown(std::string_view text);
// & ' < > " as entities; nothing else changes.
std::string html_escape(std::string_view text);

// The guide's Markdown text, as built into the program.
Result<std::string> wsl_guide_text();
// The whole page: fixed head, rendered guide, fixed tail.
Result<std::string> wsl_guide_page();
// Writes the page to a new "zentrill-wsl-guide-*.html" in the temporary folder; answers its path.
Result<std::string> write_wsl_guide();
// Writes the page and hands it to xdg-open (else `gio open`) without waiting for it. The page
// file stays for the browser to read; it is removed when no opener could be started.
Status open_wsl_guide();

}  // namespace zt::deploy
