#!/usr/bin/env python3
"""The Away tab in the real program, driven through WebKitWebDriver with the harness of
settings_panels_test.py: forwarding targets added, edited, tested and removed, each change checked in
the configuration file, with a recording HTTP server on loopback standing in for ntfy and a webhook;
and an event posted to the program reaching the webhook the page set up. Screenshots (the tab light
and dark) go to $ZT_SHOTS when it is set.
    settings_away_test.py --exe PATH/zentrill [unittest arguments]"""
import argparse
import http.server
import json
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import settings_page_test as base  # noqa: E402
import settings_panels_test as panels  # noqa: E402
from settings_page_test import ELEMENT  # noqa: E402

ENTER = "\ue007"
TAB = "\ue004"


class Recorder:
    """Keeps every request (method, path, headers, body); answers /fail with 500, others 200."""

    def __init__(self):
        self.requests = []
        rec = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                rec.requests.append({"method": "POST", "path": self.path,
                                     "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
                status, answer = (500, b"down for maintenance") if self.path == "/fail" else (200, b'{"id":"m1"}')
                self.send_response(status)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class AwayTabTest(panels.PanelsHarness):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.rec = Recorder()

    @classmethod
    def tearDownClass(cls):
        cls.rec.stop()
        super().tearDownClass()

    def setUp(self):
        self.use_config()
        self.rec.requests.clear()
        self.page.tab("away")

    def forwarding(self):
        return self.stored().get("forwarding", {})

    def targets(self):
        return self.forwarding().get("targets", [])

    def card(self, name):
        return self.page.find(f'.forward-target[data-target="{name}"]')

    def field(self, name, card="Phone"):
        return self.page.find(f'[name="{name}"]', self.card(card))

    def commit(self, el, text):
        p = self.page
        p.clear(el)
        p.type(el, text)
        # Leaving the field stores it.
        p.js("arguments[0].blur();", {ELEMENT: el})

    def add(self, kind):
        p = self.page
        before = len(self.targets())
        p.click(p.find(f'button[name="{"addNtfy" if kind == "ntfy" else "addWebhook"}"]'))
        p.until(lambda: len(self.targets()) == before + 1, f"{kind} target not stored")
        return self.targets()[-1]

    def outcome(self, card="Phone"):
        found = self.page.find_all(".test-outcome", self.card(card))
        return self.page.text(found[0]) if found else None

    def test_a_a_new_topic_is_stored_with_its_defaults_and_edited_field_by_field(self):
        p = self.page
        self.assertTrue(p.find_all(".empty-targets"))
        t = self.add("ntfy")
        self.assertEqual((t["name"], t["kind"], t["enabled"], t["url"], t["token"]), ("Phone", "ntfy", True, "", ""))
        self.assertEqual(t["events"], ["stop", "question", "permission_prompt"])
        self.assertEqual(len(t["id"]), 32)
        p.until(lambda: p.find_all('.forward-target[data-target="Phone"]'))
        self.assertFalse(p.find_all(".empty-targets"))

        self.commit(self.field("targetUrl"), self.rec.url("/agent"))
        p.until(lambda: self.targets()[0]["url"] == self.rec.url("/agent"), "address not stored")
        token = "tk_page_secret_42"
        self.assertEqual(p.prop(self.field("targetToken"), "type"), "password")
        self.commit(self.field("targetToken"), token)
        p.until(lambda: self.targets()[0]["token"] == token, "token not stored")
        # Neither secret is in a title or tooltip anywhere on the page.
        titles = p.js("return Array.from(document.querySelectorAll('[title]')).map(e => e.title).join(' ');")
        self.assertNotIn(token, titles)
        self.assertNotIn("/agent", titles)

        # An event switched on and one off, in the events' own order.
        p.click(self.field("event-start"))
        p.until(lambda: self.targets()[0]["events"] == ["start", "stop", "question", "permission_prompt"])
        p.click(self.field("event-stop"))
        p.until(lambda: self.targets()[0]["events"] == ["start", "question", "permission_prompt"])
        # Two boxes ticked at once: neither change is lost to the other.
        p.click(self.field("event-idle_prompt"))
        p.click(self.field("event-pre_compact"))
        p.until(lambda: self.targets()[0]["events"] == ["start", "question", "permission_prompt", "idle_prompt",
                                                        "pre_compact"], f"a quick change lost: {self.targets()}")
        # The switch.
        p.click(self.field("targetEnabled"))
        p.until(lambda: self.targets()[0]["enabled"] is False, "switch not stored")
        p.until(lambda: p.prop(self.field("targetEnabled"), "checked") is False)
        # A name of its own; the card follows it.
        self.commit(self.field("targetName"), "Pocket")
        p.until(lambda: self.targets()[0]["name"] == "Pocket", "name not stored")
        p.until(lambda: p.find_all('.forward-target[data-target="Pocket"]'))

    def test_b_the_rule_and_the_idle_limit(self):
        p = self.page
        self.assertEqual(p.prop(p.find('select[name="forwardWhen"]'), "value"), "away")
        for when in ("always", "never", "away"):
            with self.subTest(when):
                self.set_value(p.find('select[name="forwardWhen"]'), when)
                p.until(lambda: self.forwarding().get("when") == when, f"{when} not stored")
        cases = [("10", 10), ("abc", 10), ("2000", 10), ("0.5", 0.5), ("5", 5)]
        for text, want in cases:
            with self.subTest(text):
                self.commit(p.find('input[name="idleMinutes"]'), text)
                p.until(lambda: self.forwarding().get("idleMinutes") == want, f"idle limit not {want}")
                # The field shows what is stored, whatever was typed.
                p.until(lambda: p.prop(p.find('input[name="idleMinutes"]'), "value") == f"{want:g}",
                        "the field does not show the stored limit")

    def test_c_send_test_shows_the_answer_or_the_error(self):
        p = self.page
        self.add("ntfy")
        p.until(lambda: p.find_all('.forward-target[data-target="Phone"]'))
        # What the fields show is sent, stored or not: the address is typed and not yet left.
        url_field = self.field("targetUrl")
        p.clear(url_field)
        p.type(url_field, self.rec.url("/topic"))
        self.commit(self.field("targetToken"), "tk_t")
        p.click(self.field("sendTest"))
        p.until(lambda: self.outcome() is not None, "no outcome shown")
        self.assertEqual(self.outcome(), 'HTTP 200: {"id":"m1"}')
        self.assertIn("ok", p.prop(p.find(".test-outcome"), "className"))
        r = self.rec.requests[-1]
        self.assertEqual((r["method"], r["path"]), ("POST", "/topic"))
        self.assertEqual(r["headers"]["authorization"], "Bearer tk_t")
        self.assertEqual(r["headers"]["title"], "Zentrill test")
        # A target that answers 500, then one nobody listens on.
        self.commit(self.field("targetUrl"), self.rec.url("/fail"))
        p.until(lambda: self.targets()[0]["url"].endswith("/fail"))
        # The page has heard of the stored address before the test is sent.
        p.until(lambda: p.prop(self.field("targetUrl"), "value").endswith("/fail"), "stored address not shown")
        p.click(self.field("sendTest"))
        p.until(lambda: (self.outcome() or "").startswith("failed"), f"no failure shown: {self.rec.requests[-1:]}", 20)
        self.assertEqual(self.outcome(), "failed: HTTP 500: down for maintenance")
        self.assertIn("failed", p.prop(p.find(".test-outcome"), "className"))
        self.commit(self.field("targetUrl"), "http://127.0.0.1:9/x")
        p.until(lambda: self.targets()[0]["url"] == "http://127.0.0.1:9/x")
        p.click(self.field("sendTest"))
        p.until(lambda: (self.outcome() or "").startswith("failed: Failed to connect to 127.0.0.1 port 9"),
                "connection error not shown")
        self.commit(self.field("targetUrl"), "ftp://x")
        p.until(lambda: self.targets()[0]["url"] == "ftp://x")
        p.click(self.field("sendTest"))
        p.until(lambda: self.outcome() == "failed: the address must start with http:// or https://")

    def test_d_a_webhook_set_up_here_receives_the_programs_events(self):
        p = self.page
        self.set_value(p.find('select[name="forwardWhen"]'), "always")
        p.until(lambda: self.forwarding().get("when") == "always")
        self.add("webhook")
        p.until(lambda: p.find_all('.forward-target[data-target="Webhook"]'))
        self.commit(self.field("targetUrl", "Webhook"), self.rec.url("/hook?key=k1"))
        p.until(lambda: self.targets()[0]["url"].endswith("/hook?key=k1"))
        # Typed with Enter between the lines, a blank line among them.
        self.commit(self.field("targetHeaders", "Webhook"), f"X-Room: builds{ENTER}{ENTER}  X-Key: abc  ")
        p.until(lambda: self.targets()[0]["headers"] == ["X-Room: builds", "X-Key: abc"],
                f"headers not stored: {self.targets()}")
        self.assertEqual(self.post_event("api"), 200)
        p.until(lambda: any(r["path"] == "/hook?key=k1" for r in self.rec.requests), "event not forwarded")
        r = [r for r in self.rec.requests if r["path"] == "/hook?key=k1"][0]
        self.assertEqual(r["headers"]["x-room"], "builds")
        self.assertEqual(r["headers"]["x-key"], "abc")
        body = json.loads(r["body"])
        self.assertEqual((body["event_name"], body["project"], body["message"]), ("stop", "api", "done"))
        self.assertEqual(set(body), {"event_name", "project", "message", "time", "host"})
        # Removed, it receives nothing more.
        p.click(self.field("removeTarget", "Webhook"))
        p.until(lambda: self.targets() == [], "target not removed")
        p.until(lambda: p.find_all(".empty-targets"))

    def test_z_away_tab_light_and_dark(self):
        if not os.environ.get("ZT_SHOTS"):
            self.skipTest("ZT_SHOTS not set")
        phone = {"id": "p1", "name": "Phone", "kind": "ntfy", "enabled": True, "url": "https://ntfy.sh/agent-7f3a",
                 "token": "tk_secret", "headers": [], "events": ["stop", "question", "permission_prompt"]}
        chat = {"id": "c1", "name": "Team chat", "kind": "webhook", "enabled": False,
                "url": "https://chat.example/hooks/T0/B0/xyz", "token": "", "headers": ["X-Room: builds"],
                "events": ["permission_prompt"]}
        for mode, wid in self.themes():
            self.use_config(forwarding={"when": "away", "idleMinutes": 5, "targets": [phone, chat]})
            self.page.tab("away")
            self.desk.run(["xdotool", "windowsize", "--sync", wid, "560", "640"])
            p = self.page
            self.rec.requests.clear()
            url_field = self.field("targetUrl")
            p.clear(url_field)
            p.type(url_field, self.rec.url("/shot"))
            p.click(self.field("sendTest"))
            p.until(lambda: self.outcome() is not None)
            time.sleep(0.8)
            self.shot(wid, f"away-{mode}.png")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    base.ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
