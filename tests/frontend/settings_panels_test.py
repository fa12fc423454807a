#!/usr/bin/env python3
"""The settings page's repository browser, Projects, Security and File Access tabs and the deploy
dialog in the real program, driven through WebKitWebDriver with the harness of
settings_page_test.py: a window under Xvfb with openbox, a private session bus with dunst, a
scratch HOME, loopback servers started here, and the configuration file checked after each change.
    settings_panels_test.py --exe PATH/zentrill [unittest arguments]
Screenshots of the tabs and dialogs, light and dark, go to $ZT_SHOTS when it is set."""
import argparse
import http.client
import http.server
import io
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest
import wave
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import settings_page_test as base  # noqa: E402
from settings_page_test import ELEMENT, ESCAPE, d, pack  # noqa: E402

# The first half's fixture (desktop, program, configuration file) without its tests.
Harness = type("Harness", (unittest.TestCase,),
               {k: v for k, v in base.SettingsPageTest.__dict__.items() if not k.startswith("test_")})


def wav_bytes():
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"\x00\x10" * 800)
    return out.getvalue()


def pack_zip(name):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("sounds/ding.wav", wav_bytes())
        z.writestr("sound_pack_config.json", json.dumps(
            {"name": name, "mappings": [{"event": "stop", "sounds": ["sounds/ding.wav"], "enabled": True,
                                         "volume": 0.5}]}))
    return out.getvalue()


class IndexServer:
    """A loopback pack repository: /packs/index.json and its archives. Requests are counted, and
    the archive of `slow` (the index itself when `slow` is "index") waits for release(), so that an
    installation or a load can be watched while it runs."""

    def __init__(self, packs, slow=None, name="Loopback"):
        self.requests = []
        self.gate = threading.Event()
        self.archives = {f"/packs/{p['id']}.zip": pack_zip(p["name"]) for p in packs}
        self.index = json.dumps({"name": name, "packs": packs}).encode()
        # `slow`: a pack whose archive waits, or "index" for the index itself.
        self.slow = "/packs/index.json" if slow == "index" else f"/packs/{slow}.zip" if slow else None
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                if self.path == outer.slow:
                    outer.gate.wait(30)
                if self.path == "/packs/index.json":
                    body = outer.index
                elif self.path in outer.archives:
                    body = outer.archives[self.path]
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/packs/index.json"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def count(self, path="/packs/index.json"):
        return self.requests.count(path)

    def release(self):
        self.gate.set()

    def stop(self):
        self.gate.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def request(method, host, port, path, body=None, headers=None):
    """(status, body) of one request, or (None, error) when nothing answers."""
    conn = http.client.HTTPConnection(host, port, timeout=5)
    try:
        conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    except OSError as e:
        return None, str(e)
    finally:
        conn.close()


class PanelsHarness(Harness):
    """The first half's fixture with a notification daemon, and the helpers of the dialogs."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The notification daemon on the private bus, for the deployer's test notification.
        env = cls.desk.env
        rc = os.path.join(env["HOME"], ".config", "dunst", "dunstrc")
        os.makedirs(os.path.dirname(rc), exist_ok=True)
        with open(rc, "w") as f:
            f.write("[global]\n  notification_limit = 0\n  history_length = 500\n")
        cls.dunst = subprocess.Popen(["dunst", "-config", rc], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        # Asked without activating it, so that the bus does not start a second daemon of its own.
        owned = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"]
        if not d.wait_for(lambda: "true" in subprocess.run(owned, env=env, capture_output=True, text=True).stdout, 10):
            raise RuntimeError("dunst did not start")

    @classmethod
    def tearDownClass(cls):
        d.stop(cls.dunst)
        super().tearDownClass()

    def server_port(self):
        return self.stored()["port"]

    def post_event(self, project, token=None):
        headers = {"Content-Type": "application/json"}
        if token is not None:
            headers["ZENTRILL_TOKEN"] = token
        return request("POST", "127.0.0.1", self.server_port(), "/notify",
                       {"event_name": "stop", "project": project, "message": "done"}, headers)[0]

    def set_value(self, el, value, event="change"):
        self.page.js("arguments[0].value = arguments[1];"
                     f"arguments[0].dispatchEvent(new Event('{event}', {{bubbles: true}}));", {ELEMENT: el}, value)

    def outside_click(self):
        """A click on the darkened area of the topmost dialog."""
        self.page.js("const all = document.querySelectorAll('.shade'), s = all[all.length - 1];"
                     "s.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); s.click();")

    def close_dialogs(self):
        """Escape for each box still open."""
        for _ in range(3):
            if not self.page.find_all('[role="dialog"]'):
                return
            self.page.keys(ESCAPE)
            time.sleep(0.3)

    def open_deploy(self):
        p = self.page
        p.tab("general")
        p.click(p.button("Deploy Hooks"))
        return p.until(lambda: p.find_all('[role="dialog"][aria-label="Deploy Hooks"]'), "dialog not opened")[0]

    def deploy_button(self):
        return self.page.find('[aria-label="Deploy Hooks"] .form-buttons button.accent')

    def dunst_history(self):
        env = self.desk.env
        subprocess.run(["dunstctl", "close-all"], env=env, capture_output=True)
        return subprocess.run(["dunstctl", "history"], env=env, capture_output=True, text=True).stdout


class SettingsPanelsTest(PanelsHarness):
    # --- repository browser ---
    def test_a_repository_browser_lists_installs_and_edits_its_addresses(self):
        p = self.page
        offered = [
            {"id": "rain", "name": "Rain", "description": "Drops on a tin roof", "author": "Ana", "version": "1.2",
             "size": 1536, "url": "rain.zip"},
            {"id": "wind", "name": "Wind", "url": "wind.zip"},
            {"id": "birds", "name": "Birds", "author": "Bo", "size": 0, "url": "/packs/birds.zip"},
        ]
        repo = IndexServer(offered, slow="wind")
        self.addCleanup(repo.stop)
        installed = pack("Rain (installed)")
        installed["repositoryPackId"] = "rain"
        self.use_config(soundPacks=[self.default, installed], repositoryURLs=[repo.url])
        p.tab("soundPacks")
        p.click(p.find('[title="Browse online packs"]'))
        rows = p.until(lambda: len(p.find_all(".repo-row")) == 3 and p.find_all(".repo-row"), "entries not listed")
        self.assertEqual([p.text(p.find(".repo-name", r)) for r in rows], ["Rain", "Wind", "Birds"])
        self.assertEqual(p.text(p.find(".badge", rows[0])), "v1.2")
        self.assertEqual(p.find_all(".badge", rows[1]), [])
        self.assertEqual(p.text(p.find(".repo-description", rows[0])), "Drops on a tin roof")
        self.assertEqual(p.text(p.find(".repo-facts", rows[0])), "Ana \u00b7 1.5 KB \u00b7 Loopback")
        self.assertEqual(p.text(p.find(".repo-facts", rows[1])), "Loopback")
        self.assertEqual(p.text(p.find(".repo-facts", rows[2])), "Bo \u00b7 Loopback")
        # Installed before the browser opened: said at once.
        self.assertEqual(p.text(p.find(".repo-action", rows[0])), "Installed")
        self.assertEqual(p.prop(p.find('[role="dialog"][aria-label="Browse Sound Packs"]'), "offsetWidth"), 480)

        # While Wind installs (its archive held back), Birds cannot be installed.
        loads = repo.count()
        p.click(p.find(".repo-action button", rows[1]))
        p.until(lambda: p.find_all(".repo-action .spinner", rows[1]), "no spinner while installing")
        birds = p.find(".repo-action button", rows[2])
        self.assertIs(p.prop(birds, "disabled"), True)
        repo.release()
        p.until(lambda: p.text(p.find(".repo-action", rows[1])) == "Installed", "Wind not shown as installed")
        p.until(lambda: p.prop(p.find(".repo-action button", rows[2]), "disabled") is False, "Birds still disabled")
        self.assertEqual(repo.count(), loads, "the browser reloaded to show the installation")
        packs = self.stored()["soundPacks"]
        self.assertEqual([x.get("repositoryPackId") for x in packs], [None, "rain", "wind"])
        self.assertEqual(packs[2]["name"], "Wind")
        self.assertEqual(self.stored()["activePackId"], self.default["id"])
        p.click(p.button("Done"))
        p.until(lambda: not p.find_all('[role="dialog"]'), "browser not closed")
        p.until(lambda: len(p.find_all(".pack-row")) == 3, "installed pack not in the list behind")
        self.assertIn("Wind", [p.text(e) for e in p.find_all(".pack-name")])

        # The address list: its rules, one after the other.
        p.click(p.find('[title="Browse online packs"]'))
        p.until(lambda: len(p.find_all(".repo-row")) == 3)
        p.click(p.find('[title="Repository settings"]'))
        box = p.until(lambda: p.find_all('[role="dialog"][aria-label="Repositories"]'), "list dialog not opened")[0]
        self.assertEqual(p.prop(box, "offsetWidth"), 420)
        field = p.find('input[name="repositoryURL"]')
        self.assertTrue(p.prop(field, "placeholder").endswith("index.json"))
        other = repo.url.replace("/packs/", "/more/")

        def add(text, key=False):
            p.clear(field)
            p.type(field, text + ("\ue007" if key else ""))
            if not key:
                p.click(p.find('[aria-label="Repositories"] .list-add button'))

        def error():
            found = p.find_all(".repo-url-error")
            return p.text(found[0]) if found else ""

        add(f"  {other}  ", key=True)
        p.until(lambda: self.stored()["repositoryURLs"] == [repo.url, other], "trimmed address not stored")
        p.until(lambda: p.prop(field, "value") == "", "field not emptied")
        for text, message in [(other, "URL already added"),
                              ("ftp://127.0.0.1/index.json", "URL must start with http:// or https://"),
                              ("https://", "Invalid URL"),
                              ("   ", "URL cannot be empty")]:
            with self.subTest(text=text):
                add(text)
                p.until(lambda: error() == message, f"no {message!r}, got {error()!r}")
                self.assertEqual(p.prop(field, "value"), text, "typed text lost")
                self.assertEqual(self.stored()["repositoryURLs"], [repo.url, other])
        self.assertEqual(p.js("return getComputedStyle(arguments[0]).color", {ELEMENT: p.find(".repo-url-error")}),
                         "rgb(255, 59, 48)")
        self.assertEqual([p.prop(e, "title") for e in p.find_all('[aria-label="Repositories"] .list-text')],
                         [repo.url, other])
        p.click(p.find(f'[aria-label="Repositories"] [data-item="{other}"] [title="Remove"]'))
        p.until(lambda: self.stored()["repositoryURLs"] == [repo.url], "address not removed")
        # Escape closes only the list; closing it loads the entries again, changed or not.
        loads = repo.count()
        p.keys(ESCAPE)
        p.until(lambda: not p.find_all('[aria-label="Repositories"]'), "Escape did not close the list")
        self.assertTrue(p.find_all('[aria-label="Browse Sound Packs"]'), "Escape closed the browser too")
        p.until(lambda: repo.count() == loads + 1, "entries not loaded again")
        p.click(p.find('[title="Repository settings"]'))
        p.until(lambda: p.find_all('[aria-label="Repositories"]'))
        self.outside_click()
        p.until(lambda: not p.find_all('[aria-label="Repositories"]'), "outside click did not close the list")
        p.until(lambda: repo.count() == loads + 2, "entries not loaded again")
        p.keys(ESCAPE)
        p.until(lambda: not p.find_all('[role="dialog"]'), "Escape did not close the browser")

    def test_b_repository_browser_without_entries(self):
        p = self.page
        # An address that answers nothing: the load fails quietly and the browser offers a repository.
        dead = d.free_port()
        self.use_config(repositoryURLs=[f"http://127.0.0.1:{dead}/index.json"])
        p.tab("soundPacks")
        p.click(p.find('[title="Browse online packs"]'))
        p.until(lambda: p.by_text("div", "No packs available"), "no empty text")
        self.assertIs(p.prop(p.find('[title="Refresh"]'), "disabled"), False)
        p.click(p.button("Add a repository..."))
        p.until(lambda: p.find_all('[aria-label="Repositories"]'), "list dialog not opened")
        p.click(p.find('[aria-label="Repositories"] [title="Remove"]'))
        p.until(lambda: self.stored()["repositoryURLs"] == [])
        p.until(lambda: p.by_text("div", "No repositories configured"), "empty list text missing")
        p.click(p.find('[aria-label="Repositories"] .dialog-header button'))
        p.until(lambda: not p.find_all('[aria-label="Repositories"]'))
        p.until(lambda: p.by_text("div", "No packs available"))
        p.click(p.button("Done"))
        p.until(lambda: not p.find_all('[role="dialog"]'))

    # --- Projects ---
    def test_c_projects_recorded_by_events_edited_and_removed(self):
        p = self.page
        nature = pack("Nature")
        self.use_config(soundPacks=[self.default, nature])
        p.tab("projects")
        p.until(lambda: p.by_text("div", "No projects detected yet"), "empty text missing")
        self.assertEqual(self.post_event("api"), 200)
        # Recorded by the server without an announcement: the next visit of the tab shows it.
        p.until(lambda: [x["projectName"] for x in self.stored()["projectSettings"]] == ["api"], "not recorded")
        p.tab("general")
        p.tab("projects")
        row = p.until(lambda: p.find_all("tr[data-project]"), "event's project not shown")[0]
        self.assertEqual([p.text(h) for h in p.find_all(".projects th")], ["Project", "Sound Pack", "Sounds", "Files", ""])
        self.assertEqual(p.text(p.find(".project-name", row)), "api")
        self.assertEqual(p.prop(p.find(".project-name", row), "title"), "api")
        select = p.find('select[name="soundPackId"]', row)
        self.assertEqual([p.text(o) for o in p.find_all("option", select)], ["-- Global --", "Default", "Nature"])
        self.assertEqual(p.prop(select, "selectedIndex"), 0)
        entry = self.stored()["projectSettings"][0]
        # Absent: written as null, or left out.
        self.assertIsNone(entry.get("soundPackId"))

        self.set_value(select, nature["id"])
        p.until(lambda: self.stored()["projectSettings"][0].get("soundPackId") == nature["id"], "pack not stored")
        p.until(lambda: p.prop(p.find('select[name="soundPackId"]'), "selectedIndex") == 2)
        self.set_value(p.find('select[name="soundPackId"]'), "")
        p.until(lambda: self.stored()["projectSettings"][0].get("soundPackId") is None, "Global kept a pack id")
        p.until(lambda: p.prop(p.find('select[name="soundPackId"]'), "selectedIndex") == 0)

        for name in ("soundsEnabled", "fileAccessEnabled"):
            with self.subTest(box=name):
                was = self.stored()["projectSettings"][0][name]
                box = p.find(f'tr[data-project] input[name="{name}"]')
                self.assertIs(p.prop(box, "checked"), was)
                p.click(box)
                p.until(lambda: self.stored()["projectSettings"][0][name] is (not was), f"{name} not stored")
                p.until(lambda: p.prop(p.find(f'tr[data-project] input[name="{name}"]'), "checked") is (not was))
        after = self.stored()["projectSettings"][0]
        self.assertEqual((after["id"], after["projectName"]), (entry["id"], entry["projectName"]))

        p.click(p.find('tr[data-project] [title="Remove"]'))
        p.until(lambda: self.stored()["projectSettings"] == [], "project not removed")
        p.until(lambda: p.by_text("div", "No projects detected yet"), "removed project still shown")
        self.assertEqual(self.post_event("api"), 200)
        p.tab("general")
        p.tab("projects")
        p.until(lambda: p.find_all("tr[data-project]"), "next event did not record the project again")
        self.assertEqual([x["projectName"] for x in self.stored()["projectSettings"]], ["api"])

    # --- Security ---
    def token_field(self):
        return self.page.find('input[name="authToken"]')

    def token_menu(self, item=None):
        p = self.page
        if not p.find_all('[role="menu"]'):
            p.click(p.find(".token-menu-button"))
        menu = p.until(lambda: p.find_all('[role="menu"]'), "token menu not opened")[0]
        if item:
            p.click(p.by_text("button", item)[0])
            p.until(lambda: not p.find_all('[role="menu"]'), "menu not closed after acting")
        return menu

    def test_d_token_typed_replaced_cleared_and_generated(self):
        p = self.page
        self.use_config(localhostOnly=True)
        p.tab("security")
        field = self.token_field()
        self.assertEqual((p.prop(field, "type"), p.prop(field, "placeholder"), p.prop(field, "value")),
                         ("password", "Not set", ""))
        self.assertEqual(p.prop(field, "offsetWidth"), 220)
        self.assertIn("Must match ZENTRILL_TOKEN on the remote side. Leave empty to disable.",
                      p.text(p.find('[data-section="Auth Token"]')))
        secret = "typed-secret-0001"
        p.type(field, secret)
        p.js("arguments[0].blur()", {ELEMENT: field})
        p.until(lambda: self.stored()["authToken"] == secret, "typed token not stored on blur")
        self.assertEqual(self.post_event("tok"), 401)
        self.assertEqual(self.post_event("tok", secret), 200)

        # A token stored elsewhere while the field is left shows at once.
        self.assertIn("ok", self.wd.call("UpdateConfig", {"authToken": secret + "-elsewhere"}))
        p.until(lambda: p.prop(self.token_field(), "value") == secret + "-elsewhere", "stored token not shown")
        self.assertIn("ok", self.wd.call("UpdateConfig", {"authToken": secret}))
        p.until(lambda: p.prop(self.token_field(), "value") == secret, "stored token not shown")

        # Emptied and left: the check is off.
        p.clear(field)
        p.js("arguments[0].blur()", {ELEMENT: field})
        p.until(lambda: self.stored()["authToken"] == "", "empty token not stored")
        self.assertEqual(self.post_event("tok"), 200)

        # The menu: Generate only while empty, placed under its button's right edge.
        menu = self.token_menu()
        self.assertEqual([p.text(b) for b in p.find_all("button", menu)], ["Generate"])
        r = p.js("const m = arguments[0].getBoundingClientRect(), b = arguments[1].getBoundingClientRect();"
                 "return [m.right - b.right, m.top - b.bottom];", {ELEMENT: menu}, {ELEMENT: p.find(".token-menu-button")})
        self.assertEqual([round(x) for x in r], [0, 4])
        # A click anywhere else closes it.
        p.click(p.find('[data-section="Listener"] .section-title'))
        p.until(lambda: not p.find_all('[role="menu"]'), "outside click did not close the menu")

        tokens = []
        for _ in range(2):
            before = self.stored()["authToken"]
            self.token_menu("Generate")
            p.until(lambda: self.stored()["authToken"] != before, "generated token not stored")
            tokens.append(self.stored()["authToken"])
            p.until(lambda: p.prop(self.token_field(), "value") == tokens[-1])
        self.assertNotEqual(tokens[0], tokens[1])
        for t in tokens:
            self.assertRegex(t, r"^[0-9a-f]{32}$")
        self.assertEqual(self.post_event("tok", tokens[1]), 200)
        self.assertEqual(self.post_event("tok", tokens[0]), 401)

        menu = self.token_menu()
        self.assertEqual([p.text(b) for b in p.find_all("button", menu)], ["Generate", "Copy", "Clear"])
        self.assertEqual(len(p.find_all('[role="separator"]', menu)), 1)
        self.assertEqual(p.js("return getComputedStyle(arguments[0]).color", {ELEMENT: p.by_text("button", "Clear")[0]}),
                         "rgb(255, 59, 48)")
        self.token_menu("Clear")
        p.until(lambda: self.stored()["authToken"] == "", "Clear did not store an empty token")
        self.assertEqual(p.prop(self.token_field(), "value"), "")

        # The token went to no title, tooltip or log.
        shown = p.js("return [document.title].concat(Array.from(document.querySelectorAll('[title]'), e => e.title))")
        with open(self.out, errors="replace") as f:
            out = f.read()
        for t in [secret] + tokens:
            self.assertFalse(any(t in s for s in shown), "token in a title or tooltip")
            self.assertNotIn(t, out, "token in the program's output")
            self.assertNotIn(t, self.desk.run(["xdotool", "getwindowname",
                                               self.desk.windows("^Zentrill$")[0]]))

    def test_e_localhost_only_hides_the_whitelist_and_moves_the_listener(self):
        p = self.page
        self.use_config(localhostOnly=True, whitelistEnabled=True, whitelistIPs=["127.0.0.1", "::1"])
        port = self.server_port()
        p.tab("security")
        p.until(lambda: p.by_text("div", "Not applicable when listening on localhost only."), "no text")
        self.assertFalse(p.find_all('[data-row="Enable"]'))
        self.assertIsNone(request("GET", "::1", port, "/health")[0], "::1 served on localhost only")

        p.click(p.find('input[name="localhostOnly"]'))
        p.until(lambda: self.stored()["localhostOnly"] is False, "localhostOnly not stored")
        p.until(lambda: request("GET", "::1", port, "/health")[0] == 200, "server not restarted on every address")
        enable = p.until(lambda: p.find_all('[data-row="Enable"] input'), "whitelist controls not shown")[0]
        self.assertIs(p.prop(enable, "checked"), True)
        items = lambda: [p.text(e) for e in p.find_all('[data-list="whitelistIPs"] .list-text')]  # noqa: E731
        self.assertEqual(items(), ["127.0.0.1", "::1"])
        field = p.find('input[name="whitelistIPs"]')
        self.assertEqual((p.prop(field, "placeholder"), p.prop(field, "offsetWidth")), ("IP address", 150))
        for typed, want, field_after in [(" 10.1.2.3 ", ["127.0.0.1", "::1", "10.1.2.3"], ""),
                                         ("10.1.2.3", ["127.0.0.1", "::1", "10.1.2.3"], ""),
                                         ("  ", ["127.0.0.1", "::1", "10.1.2.3"], "")]:
            with self.subTest(typed=typed):
                mtime = os.stat(self.config_path).st_mtime_ns
                p.type(field, typed + "\ue007")
                p.until(lambda: self.stored()["whitelistIPs"] == want, "whitelist not as expected")
                p.until(lambda: items() == want)
                self.assertEqual(p.prop(field, "value"), field_after)
                if typed != " 10.1.2.3 ":
                    time.sleep(0.3)
                    self.assertEqual(os.stat(self.config_path).st_mtime_ns, mtime, "nothing to store, yet written")
        p.click(p.find('[data-item="::1"] [title="Remove"]'))
        p.until(lambda: self.stored()["whitelistIPs"] == ["127.0.0.1", "10.1.2.3"], "address not removed")
        # Whitelist off: the list hides; every client passes.
        p.click(enable)
        p.until(lambda: self.stored()["whitelistEnabled"] is False)
        p.until(lambda: not p.find_all('[data-list="whitelistIPs"]'), "list shown with the whitelist off")
        self.assertEqual(request("GET", "::1", port, "/health")[0], 200)
        p.click(p.find('[data-row="Enable"] input'))
        p.until(lambda: self.stored()["whitelistEnabled"] is True)
        p.until(lambda: request("GET", "::1", port, "/health")[0] == 403, "::1 not refused by the whitelist")

        # Back to localhost only: the controls go, their values stay, ::1 is refused at the door.
        p.click(p.find('input[name="localhostOnly"]'))
        p.until(lambda: self.stored()["localhostOnly"] is True)
        p.until(lambda: request("GET", "::1", port, "/health")[0] is None, "::1 still served")
        self.assertEqual(request("GET", "127.0.0.1", port, "/health")[0], 200)
        p.until(lambda: not p.find_all('[data-row="Enable"]'), "whitelist controls still shown")
        cfg = self.stored()
        self.assertEqual((cfg["whitelistEnabled"], cfg["whitelistIPs"]), (True, ["127.0.0.1", "10.1.2.3"]))

    # --- File Access ---
    FILE_TOKEN = "00112233445566778899aabbccddeeff"

    def get_file(self, path):
        from urllib.parse import quote
        return request("GET", "127.0.0.1", self.server_port(), "/file?path=" + quote(path),
                       headers={"ZENTRILL_TOKEN": self.FILE_TOKEN})

    def test_f_file_access_extensions_folders_and_a_real_request(self):
        p = self.page
        shared = os.path.join(self.home, "shared")
        os.makedirs(shared, exist_ok=True)
        sound = os.path.join(shared, "ding.wav")
        note = os.path.join(shared, "notes.md")
        for path, data in ((sound, b"RIFF-not-really"), (note, b"# notes")):
            with open(path, "wb") as f:
                f.write(data)
        # Without an access token, files go to nobody, and the tab says so beside its switch.
        self.use_config(fileAccessEnabled=True, allowedExtensions=["md"], allowedFolders=[shared])
        p.tab("fileAccess")
        notice = ".file-token-notice"
        p.until(lambda: p.find_all(notice), "no notice without a token")
        self.assertIn("File access needs an access token", p.text(p.find(notice)))
        status, body = self.get_file(note)
        self.assertEqual(status, 403)
        self.assertIn(b"File access needs an access token", body)

        self.use_config(fileAccessEnabled=False, allowedExtensions=["txt"], allowedFolders=[],
                        authToken=self.FILE_TOKEN)
        p.tab("fileAccess")
        p.until(lambda: p.find_all('[data-section="File Access"]'))
        p.until(lambda: not p.find_all(notice), "notice shown with a token")
        self.assertFalse(p.find_all('[data-section="Allowed Folders"]'))
        self.assertEqual(self.get_file(sound)[0], 404)
        p.click(p.find('input[name="fileAccessEnabled"]'))
        p.until(lambda: self.stored()["fileAccessEnabled"] is True)
        p.until(lambda: p.find_all('[data-section="Allowed Extensions"]'), "sections not shown")

        tags = lambda: [p.js("return arguments[0].firstChild.textContent", {ELEMENT: t})  # noqa: E731
                        for t in p.find_all('[data-list="allowedExtensions"] .tag')]
        field = p.find('input[name="allowedExtensions"]')
        self.assertEqual((p.prop(field, "placeholder"), p.prop(field, "offsetWidth")), ("Extension", 120))
        for typed, want, left in [(".WAV", ["txt", "wav"], ""), (".", ["txt", "wav"], ""),
                                  ("   ", ["txt", "wav"], "   "), ("Wav", ["txt", "wav"], "")]:
            with self.subTest(typed=typed):
                p.clear(field)
                p.type(field, typed)
                p.click(p.find('[data-list="allowedExtensions"] .list-add button'))
                p.until(lambda: self.stored()["allowedExtensions"] == want)
                p.until(lambda: tags() == want, f"tags {tags()}")
                p.until(lambda: p.prop(field, "value") == left, "field not as expected")
        p.clear(field)
        # Allowed extension, but no folder yet.
        self.assertEqual(self.get_file(sound)[0], 404)

        # "Browse..." through the real folder dialog.
        p.click(p.button("Browse..."))
        self.folder_dialog(shared)
        p.until(lambda: self.stored()["allowedFolders"] == [shared], "picked folder not stored")
        p.until(lambda: [p.text(e) for e in p.find_all('[data-list="allowedFolders"] .list-text')] == [shared])
        status, body = self.get_file(sound)
        self.assertEqual((status, body), (200, b"RIFF-not-really"))
        self.assertEqual(self.get_file(note)[0], 404)
        # The same folder again adds nothing.
        p.click(p.button("Browse..."))
        self.folder_dialog(shared)
        time.sleep(0.5)
        self.assertEqual(self.stored()["allowedFolders"], [shared])

        # Typed folders; removing the tag or the folder refuses the file again.
        folders = p.find('input[name="allowedFolders"]')
        self.assertEqual(p.prop(folders, "placeholder"), "Folder path")
        p.type(folders, "  ~/elsewhere \ue007")
        p.until(lambda: self.stored()["allowedFolders"] == [shared, "~/elsewhere"], "typed folder not stored")
        p.click(p.find('[data-list="allowedExtensions"] [data-item="wav"] [title="Remove"]'))
        p.until(lambda: self.stored()["allowedExtensions"] == ["txt"])
        self.assertEqual(self.get_file(sound)[0], 404)
        p.click(p.find(f'[data-list="allowedFolders"] [data-item="{shared}"] [title="Remove"]'))
        p.until(lambda: self.stored()["allowedFolders"] == ["~/elsewhere"])
        p.click(p.find('input[name="fileAccessEnabled"]'))
        p.until(lambda: not p.find_all('[data-section="Allowed Folders"]'), "sections still shown")
        self.assertEqual(self.stored()["allowedFolders"], ["~/elsewhere"])

    def folder_dialog(self, path):
        desk = self.desk
        wins = self.page.until(lambda: desk.windows("^Select Folder$"), "no folder dialog", 20)
        time.sleep(0.5)
        desk.run(["xdotool", "windowactivate", "--sync", wins[0]])
        # The dialog opens on Recent, where nothing can be chosen: go to a real folder first
        # (Home, the second place in the side bar), then type the folder and press "Select".
        desk.run(["xdotool", "mousemove", "--window", wins[0], "60", "79", "click", "1"])
        time.sleep(0.5)
        desk.run(["xdotool", "key", "ctrl+l"])
        time.sleep(0.3)
        desk.run(["xdotool", "type", "--delay", "20", path])
        time.sleep(0.5)
        desk.screenshot("dialog-select-folder.png")
        desk.run(["xdotool", "key", "alt+s"])
        self.page.until(lambda: not desk.windows("^Select Folder$"), "folder dialog still open", 15)

    def test_i_a_token_being_typed_stays_until_it_is_stored_or_left(self):
        p = self.page
        self.use_config(localhostOnly=False, whitelistEnabled=True, authToken="stored-token")
        p.tab("security")
        field = self.token_field()
        p.until(lambda: p.prop(field, "value") == "stored-token")
        p.js("window.__heard = 0;"
             "window.__unheard = window.zentrill.on('config:changed', () => window.__heard++);")
        self.addCleanup(lambda: p.js("window.__unheard()"))
        p.click(field)
        typed = "stored-token"
        # Configurations the user did not make here arrive while the token is typed: the tray's
        # Sounds switch, and a whitelist entry as a deployment adds one.
        tray = d.Tray(self.desk, self.pid)
        for source, change in [("the tray's Sounds", lambda: tray.click("Sounds")),
                               ("a whitelist change", lambda: self.wd.call("UpdateConfig", {"whitelistIPs": ["10.0.0.9"]}))]:
            with self.subTest(source=source):
                typed += "-x"
                p.type(field, "-x")
                heard = p.js("return window.__heard")
                change()
                p.until(lambda: p.js("return window.__heard") > heard, f"{source} not announced")
                self.settle()
                self.assertTrue(p.js("return document.activeElement === arguments[0]", {ELEMENT: field}))
                self.assertEqual(p.prop(field, "value"), typed, f"{source} replaced the typed token")
        self.assertEqual(self.stored()["authToken"], "stored-token")
        # Left: stored as typed, and shown as stored.
        p.js("arguments[0].blur()", {ELEMENT: field})
        p.until(lambda: self.stored()["authToken"] == typed, "typed token not stored on leaving")
        self.settle()
        self.assertEqual(p.prop(field, "value"), typed)
        self.assertEqual(self.stored()["whitelistIPs"], ["10.0.0.9"])

    def test_j_localhost_only_when_the_server_cannot_listen_there(self):
        p = self.page
        self.use_config(localhostOnly=True)
        port = self.server_port()
        p.tab("security")
        # Something else listens on ::1 at the program's port: every address cannot be had.
        blocker = socket.socket(socket.AF_INET6)
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        blocker.bind(("::1", port))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        tray = d.Tray(self.desk, self.pid)
        p.until(lambda: tray.labels()[0] == f"Listening on 127.0.0.1:{port}", "tray status not as expected")
        p.click(p.find('input[name="localhostOnly"]'))
        text = p.until(self.notice, "no error shown")
        self.assertTrue(text.startswith("The server could not be restarted: listen on "), text)
        self.assertIn(str(port), text)
        self.assertIs(self.stored()["localhostOnly"], False)
        p.until(lambda: p.prop(p.find('input[name="localhostOnly"]'), "checked") is False)
        p.until(lambda: tray.labels()[0] == "Not running", f"tray status is {tray.labels()[0]!r}")
        self.assertIsNone(request("GET", "127.0.0.1", port, "/health")[0])
        self.desk.screenshot("restart-failed.png")
        self.dismiss_notice()
        # Free again: switched back on, the server listens, and the tray says so.
        blocker.close()
        p.click(p.find('input[name="localhostOnly"]'))
        p.until(lambda: self.stored()["localhostOnly"] is True)
        p.until(lambda: request("GET", "127.0.0.1", port, "/health")[0] == 200, "server not back")
        p.until(lambda: tray.labels()[0] == f"Listening on 127.0.0.1:{port}", "tray status not back")
        self.assertIsNone(self.notice())

    def test_k_the_browser_shows_the_load_of_the_current_addresses(self):
        p = self.page
        held = [{"id": "rain", "name": "Rain", "url": "rain.zip"}, {"id": "wind", "name": "Wind", "url": "wind.zip"}]
        more = [{"id": "fire", "name": "Fire", "url": "fire.zip"}]
        self.addCleanup(self.close_dialogs)
        for case in ("addresses unchanged", "an address added"):
            with self.subTest(case=case):
                slow = IndexServer(held, slow="index", name="Slow")
                self.addCleanup(slow.stop)
                fast = IndexServer(more, name="Fast")
                self.addCleanup(fast.stop)
                try:
                    self.close_dialogs()  # what a failed case left open
                    self.use_config(repositoryURLs=[slow.url])
                    p.tab("soundPacks")
                    p.click(p.find('[title="Browse online packs"]'))
                    p.until(lambda: slow.count() == 1, "index not asked for")
                    p.until(lambda: p.find_all('[aria-label="Browse Sound Packs"] .spinner'), "no spinner while loading")
                    # The address list opened and closed while the first load waits for its index.
                    p.click(p.find('[title="Repository settings"]'))
                    field = p.until(lambda: p.find_all('input[name="repositoryURL"]'), "list dialog not opened")[0]
                    if case == "an address added":
                        p.type(field, fast.url + "\ue007")
                        p.until(lambda: self.stored()["repositoryURLs"] == [slow.url, fast.url], "address not stored")
                    p.click(p.find('[aria-label="Repositories"] .dialog-header button'))
                    p.until(lambda: not p.find_all('[aria-label="Repositories"]'))
                    time.sleep(1)
                    self.assertFalse(p.by_text("div", "No packs available"), "the list shown is not the one loading")
                    self.assertTrue(p.find_all('[aria-label="Browse Sound Packs"] .spinner'), "no spinner while loading")
                    self.assertIs(p.prop(p.find('[title="Refresh"]'), "disabled"), True)
                    slow.release()
                    want = ["Rain", "Wind"] + (["Fire"] if case == "an address added" else [])
                    p.until(lambda: [p.text(e) for e in p.find_all(".repo-name")] == want,
                            f"entries shown: {[p.text(e) for e in p.find_all('.repo-name')]}")
                    self.assertFalse(p.find_all('[aria-label="Browse Sound Packs"] .spinner'))
                    self.assertEqual(fast.count(), 1 if case == "an address added" else 0)
                    p.click(p.button("Done"))
                    p.until(lambda: not p.find_all('[role="dialog"]'), "browser not closed")
                finally:
                    slow.release()

    # --- Deploy dialog ---
    def test_g_deploy_locally_end_to_end(self):
        p = self.page
        self.use_config(notificationsEnabled=True, authToken="")
        box = self.open_deploy()
        self.assertEqual(p.prop(box, "offsetWidth"), 420)
        self.assertEqual([p.text(e) for e in p.find_all('[data-row="Host"] label')], ["Local", "Remote SSH"])
        self.assertIs(p.prop(p.find('input[value="local"]'), "checked"), True)
        self.assertEqual(p.prop(p.find('[data-row="Host"] .deploy-label'), "offsetWidth"), 75)
        self.assertTrue(p.find_all('input[name="docker"]'))
        self.assertIs(p.prop(self.deploy_button(), "disabled"), False)
        p.click(self.deploy_button())
        p.until(lambda: p.find_all(".deploy-heading"), "log view not shown")
        self.assertEqual(p.text(p.find(".deploy-heading")), "Deploying locally")
        status = lambda: p.text(p.find(".deploy-status"))  # noqa: E731
        p.until(lambda: "Deployment succeeded" in status(), f"no success: {status()!r}", 60)
        self.assertIn("\u2713", status())
        lines = [p.text(e) for e in p.find_all(".log-line")]
        self.assertEqual(lines[0], "Deploying locally...")
        self.assertEqual(lines[-1], "Done!")
        order = [l for l in lines if l in ("Deploying locally...", "Extracting hook files...", "Running installer...",
                                           "Sending test notification...", "Done!")]
        self.assertEqual(order, ["Deploying locally...", "Extracting hook files...", "Running installer...",
                                 "Sending test notification...", "Done!"])
        self.assertFalse(p.find_all(".log-line.danger-text"))
        self.assertEqual(p.prop(p.find(".deploy-log"), "offsetHeight"), 200)
        self.assertTrue(os.path.exists(os.path.join(self.home, ".claude", "hooks", "notify-remote.js")))
        with open(os.path.join(self.home, ".claude", "settings.json")) as f:
            self.assertIn("notify-remote.js", f.read())
        self.assertTrue(d.wait_for(lambda: "Hooks installed on local" in self.dunst_history(), 10),
                        "test notification not shown by the notification daemon")
        close = p.button("Close")
        self.assertIs(p.prop(close, "disabled"), False)
        p.click(close)
        p.until(lambda: not p.find_all('[role="dialog"]'), "Close did not close the dialog")

    def test_h_deploy_form_when_listing_fails_and_a_failed_deployment(self):
        p = self.page
        self.use_config()
        self.open_deploy()
        deploy = self.deploy_button
        # No container can be listed here: "Select..." and no deploying.
        p.click(p.find('input[name="docker"]'))
        select = p.until(lambda: p.find_all('select[name="container"]'), "no container row")[0]
        time.sleep(0.5)
        self.assertEqual([p.text(o) for o in p.find_all("option", select)], ["Select..."])
        self.assertEqual(p.prop(select, "offsetWidth"), 160)
        self.assertFalse(p.find_all('select[name="containerUser"]'))
        self.assertIs(p.prop(deploy(), "disabled"), True)
        # Remote SSH with the flag set: still no container, and Enter in the address lists again
        # instead of deploying.
        p.click(p.find('input[value="ssh"]'))
        address = p.until(lambda: p.find_all('input[name="address"]'), "no address field")[0]
        self.assertEqual((p.prop(address, "placeholder"), p.prop(address, "offsetWidth")), ("user@hostname", 180))
        p.type(address, "me@127.0.0.1\ue007")
        time.sleep(0.5)
        self.assertTrue(p.find_all('select[name="container"]'))
        self.assertFalse(p.find_all(".deploy-heading"), "Enter deployed with no container")
        self.assertIs(p.prop(deploy(), "disabled"), True)
        # Without the flag a blank address cannot deploy; a typed one deploys on Enter.
        p.click(p.find('input[name="docker"]'))
        p.until(lambda: not p.find_all('select[name="container"]'))
        p.clear(address)
        p.type(address, "   ")
        self.assertIs(p.prop(deploy(), "disabled"), True)
        p.click(p.find('input[value="local"]'))
        self.assertIs(p.prop(deploy(), "disabled"), False)
        p.click(p.find('input[value="ssh"]'))
        address = p.find('input[name="address"]')
        p.clear(address)
        # Nothing answers SSH on this machine's loopback: the deployment fails, and says so.
        p.type(address, "nobody@127.0.0.1\ue007")
        p.until(lambda: p.find_all(".deploy-heading"), "Enter did not deploy")
        self.assertEqual(p.text(p.find(".deploy-heading")), "Deploying to nobody@127.0.0.1")
        status = lambda: p.text(p.find(".deploy-status"))  # noqa: E731
        p.until(lambda: "Deployment failed" in status(), f"no failure: {status()!r}", 60)
        self.assertIn("\u2717", status())
        errors = p.find_all(".log-line.danger-text")
        self.assertTrue(errors)
        self.assertTrue(p.text(errors[-1]).startswith("ERROR: "), p.text(errors[-1]))
        self.assertEqual(p.js("return getComputedStyle(arguments[0]).color", {ELEMENT: errors[-1]}), "rgb(255, 59, 48)")
        self.assertFalse(p.by_text("button", "Troubleshooting Guide"))
        # The dialog opened again starts with a fresh form.
        p.click(p.button("Close"))
        p.until(lambda: not p.find_all('[role="dialog"]'))
        self.open_deploy()
        self.assertIs(p.prop(p.find('input[value="local"]'), "checked"), True)
        self.assertFalse(p.find_all(".deploy-heading"))
        p.click(p.button("Cancel"))
        p.until(lambda: not p.find_all('[role="dialog"]'))

    # --- screenshots ---
    def test_z_screenshots_light_and_dark(self):
        folder = os.environ.get("ZT_SHOTS")
        if not folder:
            self.skipTest("ZT_SHOTS not set")
        repo = IndexServer([{"id": "rain", "name": "Rain", "description": "Drops on a tin roof", "author": "Ana",
                             "version": "1.2", "size": 1536, "url": "rain.zip"},
                            {"id": "wind", "name": "Wind", "author": "Bo", "size": 2400000, "url": "wind.zip"}])
        self.addCleanup(repo.stop)
        nature = pack("Nature Sounds")
        projects = [{"id": "p1", "projectName": "api-server", "soundPackId": nature["id"], "soundsEnabled": True,
                     "fileAccessEnabled": False},
                    {"id": "p2", "projectName": "website", "soundsEnabled": False, "fileAccessEnabled": True}]
        for mode, wid in self.themes():
            p = self.page
            self.use_config(soundPacks=[self.default, nature], projectSettings=projects, localhostOnly=False,
                            authToken="0123456789abcdef0123456789abcdef", fileAccessEnabled=True,
                            allowedFolders=["~/Documents", "/srv/shared"], allowedExtensions=["txt", "md", "png"],
                            repositoryURLs=[repo.url])
            for key in ("projects", "security", "fileAccess"):
                p.tab(key)
                time.sleep(0.8)
                self.shot(wid, f"{key}-{mode}.png")
            p.tab("security")
            self.token_menu()
            time.sleep(0.3)
            self.shot(wid, f"token-menu-{mode}.png")
            p.keys(ESCAPE)
            p.click(p.find('[data-section="Listener"] .section-title'))
            p.tab("soundPacks")
            p.click(p.find('[title="Browse online packs"]'))
            p.until(lambda: len(p.find_all(".repo-row")) == 2)
            time.sleep(0.5)
            self.shot(wid, f"browser-{mode}.png")
            p.click(p.find('[title="Repository settings"]'))
            field = p.until(lambda: p.find_all('input[name="repositoryURL"]'))[0]
            p.type(field, "ftp://x\ue007")
            time.sleep(0.5)
            self.shot(wid, f"repositories-{mode}.png")
            p.keys(ESCAPE)
            p.keys(ESCAPE)
            self.open_deploy()
            p.click(p.find('input[value="ssh"]'))
            p.click(p.find('input[name="docker"]'))
            p.type(p.find('input[name="address"]'), "me@build-box")
            time.sleep(0.5)
            self.shot(wid, f"deploy-form-{mode}.png")
            p.click(p.find('input[name="docker"]'))
            p.click(p.find('input[value="local"]'))
            p.click(self.deploy_button())
            p.until(lambda: "Deployment succeeded" in p.text(p.find(".deploy-status")), "no success", 60)
            time.sleep(0.3)
            self.shot(wid, f"deploy-log-{mode}.png")
            p.click(p.button("Close"))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    base.ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
