#!/usr/bin/env python3
# Checks a rendered guide page: every element closed in order (void elements aside), and the
# page's text equal to the guide's text with its Markdown markers taken out. Prints what is wrong
# and exits 1, else exits 0.
import html.parser, re, sys

page_path, guide_path = sys.argv[1], sys.argv[2]
VOID = {"meta", "hr", "br", "img", "link", "input"}


class Checker(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.errors, self.text, self.in_body = [], [], [], False

    def handle_starttag(self, tag, attrs):
        if tag == "body":
            self.in_body = True
        if tag not in VOID:
            self.stack.append(tag)

    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag:
            self.errors.append("unexpected </%s> with %s open" % (tag, self.stack))
        else:
            self.stack.pop()

    def handle_data(self, data):
        if self.in_body:
            self.text.append(data)


page = open(page_path, encoding="utf-8").read()
c = Checker()
c.feed(page)
c.close()
if not page.startswith("<!DOCTYPE html>"):
    c.errors.append("no document type")
if c.stack:
    c.errors.append("left open: %s" % c.stack)

want, in_code = [], False
for line in open(guide_path, encoding="utf-8").read().split("\n"):
    if line.startswith("```"):
        in_code = not in_code
        continue
    if not in_code:
        if line.strip() == "---":
            continue
        heading = re.sub(r"^#{1,3} ", "", line)
        line = heading if heading != line else re.sub(r"^\s*([-*]|\d+\.)\s", "", line)
        line = line.replace("**", "").replace("`", "")
        line = re.sub(r"\[(.+?)\]\((.+?)\)", r"\1", line)
    want.append(line)
got_words = "".join(c.text).split()
want_words = " ".join(want).split()
if got_words != want_words:
    for i, (g, w) in enumerate(zip(got_words, want_words)):
        if g != w:
            c.errors.append("text differs at word %d: %r, guide has %r" % (i, g, w))
            break
    else:
        c.errors.append("text lengths differ: %d words, guide has %d" % (len(got_words), len(want_words)))
for e in c.errors:
    print(e)
sys.exit(1 if c.errors else 0)
