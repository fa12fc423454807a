// The networking guide: the renderer's constructs, the whole page checked by an HTML parser
// against the guide's text, and the page handed to the desktop's opener.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/run.h"
#include "deploy/fixtures.h"
#include "deploy/guide.h"

namespace zt::deploy {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// inline_markdown escapes &, <, >, " and ' first and only then applies bold, code spans and links.
// As a result, a link target is already escaped when it becomes the href, so a quote cannot end
// the attribute. Markup inside a code span is still converted, and an empty pair of backticks
// stays literal.
TEST(InlineMarkdown, EscapesThenMarksUp) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"a & b < c > d \"e\" 'f'", "a &amp; b &lt; c &gt; d &#34;e&#34; &#39;f&#39;"},
      {"**one** and **two**", "<strong>one</strong> and <strong>two</strong>"},
      {"run `netsh show` now", "run <code>netsh show</code> now"},
      {"`a` `b`", "<code>a</code> <code>b</code>"},
      {"``", "``"},
      {"[docs](http://x/?a=1&b=2)", "<a href=\"http://x/?a=1&amp;b=2\">docs</a>"},
      {"[a](b) and [c](d)", "<a href=\"b\">a</a> and <a href=\"d\">c</a>"},
      {"`**not bold?**`", "<code><strong>not bold?</strong></code>"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"[x](\"onmouseover=y)", "<a href=\"&#34;onmouseover=y\">x</a>"},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_markdown(c.in), c.want) << c.in;
}

// The renderer works line by line. Only "# " to "### " at column zero make headings; other lines
// starting with # become paragraphs. Fenced blocks escape their text without marking it up and are
// closed at the end if left open. Bullets and numbers share one list, which a blank line or any
// other line closes. Every remaining line is its own paragraph and keeps its leading blanks.
TEST(RenderMarkdownBody, Constructs) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"headings", "# One\n## Two\n### Three\n#### Four\n##Five",
       "<h1>One</h1>\n<h2>Two</h2>\n<h3>Three</h3>\n<p>#### Four</p>\n<p>##Five</p>\n"},
      {"heading only at the start of a line", " # Not", "<p> # Not</p>\n"},
      {"rule with blanks around", "  ---  \n", "<hr>\n"},
      {"code block with a language keeps blanks and escapes",
       "```bash\n  echo <html> & \"x\"\n**not bold**\n```\n",
       "<pre><code class=\"lang-bash\">  echo &lt;html&gt; &amp; &#34;x&#34;\n**not bold**\n</code></pre>\n"},
      {"code block without a language", "```\nx\n```", "<pre><code>x\n</code></pre>\n"},
      {"fence left open", "```ini\n[wsl2]", "<pre><code class=\"lang-ini\">[wsl2]\n</code></pre>\n"},
      {"list then open fence", "- a\n```\nb", "<ul>\n<li>a</li>\n</ul>\n<pre><code>b\n</code></pre>\n"},
      {"bullets and numbers are one list", "- a\n* b\n1. c\n  2. d\n",
       "<ul>\n<li>a</li>\n<li>b</li>\n<li>c</li>\n<li>d</li>\n</ul>\n"},
      {"paragraph ends the list", "- a\nnext", "<ul>\n<li>a</li>\n</ul>\n<p>next</p>\n"},
      {"blank line ends the list", "- a\n\n- b", "<ul>\n<li>a</li>\n</ul>\n<ul>\n<li>b</li>\n</ul>\n"},
      {"open list closed at the end", "1. only", "<ul>\n<li>only</li>\n</ul>\n"},
      {"every line its own paragraph", "one\ntwo", "<p>one</p>\n<p>two</p>\n"},
      {"paragraph keeps its blanks", "  indented **b**", "<p>  indented <strong>b</strong></p>\n"},
      {"heading inline markup", "## Use `wsl` & **go**", "<h2>Use <code>wsl</code> &amp; <strong>go</strong></h2>\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(render_markdown_body(c.in), c.want) << c.name;
  // A list marker counts only when followed by a space, so "-x", "1.x" and the bold "**Fix**" are
  // not items.
  EXPECT_TRUE(is_list_item("- x"));
  EXPECT_TRUE(is_list_item("12. x"));
  EXPECT_FALSE(is_list_item("-x"));
  EXPECT_FALSE(is_list_item("1.x"));
  EXPECT_FALSE(is_list_item("**Fix**"));
}

TEST(WSLGuidePage, WellFormedAndSaysWhatTheGuideSays) {
  auto text = wsl_guide_text();
  ASSERT_TRUE(text) << text.error().message();
  auto page = wsl_guide_page();
  ASSERT_TRUE(page) << page.error().message();
  // The page wraps the rendered guide in a complete UTF-8 HTML document with a fixed title.
  EXPECT_TRUE(page->starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
  EXPECT_NE(page->find("<meta charset=\"UTF-8\">"), std::string::npos);
  EXPECT_NE(page->find("<title>Zentrill — WSL Networking Guide</title>"), std::string::npos);
  EXPECT_TRUE(page->ends_with("\n</body>\n</html>"));
  for (const char* lang : {"powershell", "cmd", "ini", "bash"})
    EXPECT_NE(page->find(std::string("<pre><code class=\"lang-") + lang + "\">"), std::string::npos) << lang;
  EXPECT_NE(page->find("<pre><code>"), std::string::npos) << "the drawing has no language";

  TempDir dir;
  ASSERT_TRUE(fs::write_file(dir.file("page.html"), *page, 0644));
  ASSERT_TRUE(fs::write_file(dir.file("guide.markdown"), *text, 0644));
  // The Python checker parses the page as HTML and compares what it says with the markdown it was
  // rendered from.
  auto check = run_cmd(Command{"python3", {std::string(ZT_SOURCE_DIR) + "/tests/deploy/check_guide_page.py",
                                           dir.file("page.html"), dir.file("guide.markdown")}});
  EXPECT_TRUE(check) << check.error().message();

  // The checker itself notices a broken page and a page that says something else.
  std::string broken = *page;
  // Changing one closing tag leaves the headings mismatched, and the checker must reject the page,
  // which shows its pass above is not vacuous.
  broken.replace(broken.find("</h1>"), 5, "</h2>");
  ASSERT_TRUE(fs::write_file(dir.file("broken.html"), broken, 0644));
  EXPECT_FALSE(run_cmd(Command{"python3", {std::string(ZT_SOURCE_DIR) + "/tests/deploy/check_guide_page.py",
                                           dir.file("broken.html"), dir.file("guide.markdown")}}));
  // A line the page lacks must also make the checker fail.
  std::string other = *text + "\nOne more line.\n";
  ASSERT_TRUE(fs::write_file(dir.file("other.markdown"), other, 0644));
  EXPECT_FALSE(run_cmd(Command{"python3", {std::string(ZT_SOURCE_DIR) + "/tests/deploy/check_guide_page.py",
                                           dir.file("page.html"), dir.file("other.markdown")}}));
}

// An opener that records the arguments it was started with.
void recording_opener(const TempDir& bin, const std::string& name, const std::string& record) {
  // The script writes each argument on its own line to a .tmp file and then moves it into place,
  // so wait_file never reads a half-written record.
  ASSERT_TRUE(fs::write_file(bin.file(name), "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record + ".tmp && /bin/mv " + record +
                                                  ".tmp " + record + "\n",
                             0755));
}

// This polls up to 500 times at 10 ms, about five seconds, because the opener may still be running
// when open_wsl_guide returns. It returns nullopt if the file never appears.
std::optional<std::string> wait_file(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (auto t = fs::read_file(path)) return *t;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// open_wsl_guide writes the page to a new file under TMPDIR and hands it to xdg-open, or to gio
// with "open", searched on PATH. With both present, the record from xdg-open is the one that
// arrives.
TEST(OpenWSLGuide, HandsThePageToTheDesktopsOpener) {
  TempDir tmp, bin, out;
  ScopedEnv tmp_env("TMPDIR", tmp.path().c_str());
  // Only our stand-ins are found.
  ScopedEnv path("PATH", bin.path().c_str());

  recording_opener(bin, "gio", out.file("gio"));
  ASSERT_TRUE(open_wsl_guide());
  auto args = wait_file(out.file("gio"));
  ASSERT_TRUE(args);
  auto pages = testing::entries(tmp.path());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].starts_with("zentrill-wsl-guide-") && pages[0].ends_with(".html")) << pages[0];
  // gio receives "open" and then the page's full path.
  EXPECT_EQ(*args, "open\n" + tmp.file(pages[0]) + "\n");
  EXPECT_EQ(*fs::read_file(tmp.file(pages[0])), *wsl_guide_page());

  recording_opener(bin, "xdg-open", out.file("xdg"));
  ASSERT_TRUE(open_wsl_guide());
  args = wait_file(out.file("xdg"));
  ASSERT_TRUE(args);
  // Each call writes a new page, so two now sit in the folder.
  EXPECT_EQ(testing::entries(tmp.path()).size(), 2u) << "each call writes a page of its own";
  EXPECT_TRUE(args->starts_with(tmp.path() + "/zentrill-wsl-guide-")) << *args;

  // With neither opener on PATH the call fails, and the page count staying at two shows no new
  // page is left behind.
  ASSERT_EQ(::unlink(bin.file("xdg-open").c_str()), 0);
  ASSERT_EQ(::unlink(bin.file("gio").c_str()), 0);
  auto st = open_wsl_guide();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open guide: no desktop opener found (xdg-open or gio)");
  EXPECT_EQ(testing::entries(tmp.path()).size(), 2u) << "a page nobody opens is not left behind";
}

}  // namespace
}  // namespace zt::deploy
