#!/usr/bin/env python3
"""The Activity tab and the tray's waiting section in the real program, driven through
WebKitWebDriver with the harness of settings_page_test.py: events posted to the program's own
server as hooks post them, the timeline, its filters and pages, the waiting projects pinned above
it, the tray's attention state and menu over the session bus.
    settings_activity_test.py --exe PATH/zentrill [unittest arguments]
Screenshots of the tab, light and dark, go to $ZT_SHOTS when it is set."""
import argparse
import http.client
import json
import os
import sqlite3
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import settings_page_test as base  # noqa: E402
from settings_page_test import ELEMENT, ESCAPE, d  # noqa: E402

# The first half's fixture (desktop, program, configuration file) without its tests.
Harness = type("Harness", (unittest.TestCase,),
               {k: v for k, v in base.SettingsPageTest.__dict__.items() if not k.startswith("test_")})

DAY_MS = 24 * 3600 * 1000
# What the page and the tray say of each waiting event.
PHRASES = {"stop": "finished", "question": "asks a question", "permission_prompt": "needs permission",
           "idle_prompt": "is waiting for input"}
PLAIN_MENU = ["Sounds", "Mute for 1 Hour", "Mute Until Tomorrow", "-", "Settings...", "Deploy Hooks...", "-", "Quit Zentrill"]

# Every row of the timeline and of the waiting list, read in one go.
READ_TAB = """
const rows = [...document.querySelectorAll('.activity-row')].map((r) => ({
  id: Number(r.dataset.id), project: r.dataset.project, event: r.dataset.event,
  muted: r.classList.contains('muted'), text: r.innerText,
  message: r.querySelector('.activity-message')?.innerText ?? ''}));
const waiting = [...document.querySelectorAll('.waiting-row')].map((r) => ({
  project: r.dataset.project, text: r.querySelector('.waiting-open').innerText}));
const days = [...document.querySelectorAll('.activity-day')].map((s) => s.dataset.day);
const more = [...document.querySelectorAll('.activity-more button')].map((b) => b.innerText);
const select = (name) => document.querySelector(`select[name="${name}"]`);
return {rows, waiting, days, more, project: select('project')?.value, event: select('event')?.value,
        tab: document.querySelector('[role="tab"][aria-selected="true"]')?.innerText};
"""


class ActivityTest(Harness):
    def setUp(self):
        super().setUp()
        # Each case starts from an empty record, on the tab without filters.
        self.assertEqual(self.wd.call("ClearHistory"), {"ok": None})
        self.page.js("document.querySelector('[data-tab=\"activity\"]').click()")
        self.page.until(lambda: self.page.find_all("#tab-activity"), "Activity tab not shown")
        self.filter("project", "")
        self.filter("event", "")
        self.page.until(lambda: self.tab()["rows"] == [] and self.page.by_text("div", "No activity yet"),
                        f"record not empty: {self.tab()}")

    # --- helpers ---
    def post(self, project, event, message=""):
        conn = http.client.HTTPConnection("127.0.0.1", self.stored()["port"], timeout=5)
        try:
            conn.request("POST", "/notify", json.dumps({"event_name": event, "project": project, "message": message}),
                         {"Content-Type": "application/json"})
            self.assertEqual(conn.getresponse().status, 200)
        finally:
            conn.close()

    def tab(self):
        return self.page.js(READ_TAB)

    def shown(self):
        """(project, event, message) of the timeline's rows, top down."""
        return [(r["project"], r["event"], r["message"]) for r in self.tab()["rows"]]

    def waiting(self):
        return [w["project"] for w in self.tab()["waiting"]]

    def until_rows(self, want, message="timeline not as expected", timeout=10):
        self.page.until(lambda: self.shown() == want, f"{message}: {self.shown()}", timeout)

    def filter(self, name, value):
        select = self.page.until(lambda: self.page.find_all(f'select[name="{name}"]'), f"no {name} filter")[0]
        self.page.js("arguments[0].value = arguments[1];"
                     "arguments[0].dispatchEvent(new Event('change', {bubbles: true}));", {ELEMENT: select}, value)

    def clear_button(self):
        return self.page.find('button[title="Delete every recorded event"]')

    def waiting_button(self, project, css):
        return self.page.find(f'.waiting-row[data-project="{project}"] {css}')

    def program_waiting(self):
        view = self.wd.call("GetActivity", {"project": "", "event": "", "beforeId": 0, "limit": 1})["ok"]
        return [w["project"] for w in view["waiting"]]

    def tray(self):
        return d.Tray(self.desk, self.pid)

    # --- the timeline ---
    def test_a_timeline_newest_first_live_with_every_field(self):
        p = self.page
        self.post("api", "start")
        self.until_rows([("api", "start", "")], "a posted event not shown without reloading")
        self.post("api", "question", "Which database should I use?")
        self.post("web", "stop", "All tests pass")
        self.until_rows([("web", "stop", "All tests pass"), ("api", "question", "Which database should I use?"),
                         ("api", "start", "")])
        tab = self.tab()
        self.assertEqual(tab["days"], ["Today"])
        ids = [r["id"] for r in tab["rows"]]
        self.assertEqual(ids, sorted(ids, reverse=True))
        # Each row: time of day, project, the event's readable name, message, the caller's address.
        first = tab["rows"][0]["text"]
        clock = time.strftime("%H:%M")
        self.assertRegex(first, r"^\d\d:\d\d")
        for part in ("web", "Stop", "127.0.0.1", "All tests pass"):
            self.assertIn(part, first)
        self.assertIn("Question", tab["rows"][1]["text"])
        self.assertIn("Start", tab["rows"][2]["text"])
        # The page writes the locale's clock, 12-hour in the window's locale: compare on a 12-hour dial.
        shown_min = (int(first[:2]) * 60 + int(first[3:5])) % 720
        now_min = (int(clock[:2]) * 60 + int(clock[3:])) % 720
        self.assertLessEqual(min((shown_min - now_min) % 720, (now_min - shown_min) % 720), 1, (first, clock))
        self.assertFalse(any(r["muted"] for r in tab["rows"]))

        # An event that was allowed neither a sound nor a notification carries the muted mark.
        self.use_config(soundsEnabled=False, notificationsEnabled=False)
        self.post("web", "pre_compact")
        p.until(lambda: self.tab()["rows"][0]["event"] == "pre_compact")
        row = self.tab()["rows"][0]
        self.assertTrue(row["muted"])
        self.assertIn("Pre-Compact", row["text"])
        self.assertEqual(len(p.find_all(".activity-row.muted .activity-muted")), 1)
        self.use_config()

        # No project: the row says so.
        self.post("", "stop", "x")
        p.until(lambda: self.tab()["rows"][0]["text"].find("(no project)") >= 0, "no '(no project)'")

    def test_b_filters_by_project_and_by_event_also_live(self):
        p = self.page
        for project, event in (("api", "start"), ("web", "question"), ("api", "question"), ("db", "stop"),
                               ("api", "stop")):
            self.post(project, event, f"{project} {event}")
        self.page.until(lambda: len(self.tab()["rows"]) == 5)
        # The project list is the record's, most recently heard from first.
        options = p.js("return [...document.querySelectorAll('select[name=\"project\"] option')].map(o => o.value)")
        self.assertEqual(options, ["", "api", "db", "web"])
        events = p.js("return [...document.querySelectorAll('select[name=\"event\"] option')].map(o => o.text)")
        self.assertEqual(events, ["All events", "Start", "Stop", "Question", "Permission Prompt", "Idle Prompt",
                                  "Pre-Compact", "Hooks Installed"])
        # (project, event, what the timeline shows)
        cases = [
            ("api", "", [("api", "stop"), ("api", "question"), ("api", "start")]),
            ("api", "question", [("api", "question")]),
            ("", "question", [("api", "question"), ("web", "question")]),
            ("", "", [("api", "stop"), ("db", "stop"), ("api", "question"), ("web", "question"), ("api", "start")]),
        ]
        for project, event, want in cases:
            with self.subTest(project=project, event=event):
                self.filter("project", project)
                self.filter("event", event)
                p.until(lambda: [(r["project"], r["event"]) for r in self.tab()["rows"]] == want,
                        f"filter {project!r}/{event!r}: {self.shown()}")
                tab = self.tab()
                self.assertEqual((tab["project"], tab["event"]), (project, event))
        # Live updates keep to the filter.
        self.filter("project", "web")
        p.until(lambda: [r["project"] for r in self.tab()["rows"]] == ["web"])
        self.post("api", "start", "not for web")
        self.post("web", "stop", "for web")
        p.until(lambda: [r["event"] for r in self.tab()["rows"]] == ["stop", "question"], "web's new event not shown")
        self.assertNotIn("api", [r["project"] for r in self.tab()["rows"]])
        # Nothing matches: the page says so and offers the whole timeline.
        self.filter("event", "idle_prompt")
        p.until(lambda: p.by_text("div", "No events match these filters"))
        p.click(p.button("Show all events"))
        p.until(lambda: len(self.tab()["rows"]) == 7 and (self.tab()["project"], self.tab()["event"]) == ("", ""))

    def test_c_waiting_projects_pinned_marked_seen_and_opened(self):
        p = self.page
        self.post("api", "question", "Which database?")
        self.post("web", "stop", "Done")
        self.post("db", "permission_prompt", "May I run the migration?")
        self.post("docs", "start")  # a start asks for nothing
        p.until(lambda: self.waiting() == ["db", "web", "api"], f"waiting: {self.waiting()}")
        texts = {w["project"]: w["text"] for w in self.tab()["waiting"]}
        self.assertIn("db needs permission \u00b7 just now", texts["db"])
        self.assertIn("May I run the migration?", texts["db"])
        self.assertIn("api asks a question \u00b7 just now", texts["api"])
        self.assertIn("web finished \u00b7 just now", texts["web"])
        # A waiting project's new event that asks for nothing ends its wait.
        self.post("web", "start")
        p.until(lambda: self.waiting() == ["db", "api"])

        # "Mark as seen" ends one wait, in the page and in the program.
        p.click(self.waiting_button("db", ".waiting-seen"))
        p.until(lambda: self.waiting() == ["api"], f"db still waiting: {self.waiting()}")
        self.assertEqual(self.program_waiting(), ["api"])
        # A click on a waiting project opens its timeline and marks it seen.
        self.post("web", "idle_prompt", "Still there?")
        p.until(lambda: self.waiting() == ["web", "api"])
        p.click(self.waiting_button("api", ".waiting-open"))
        p.until(lambda: self.tab()["project"] == "api" and self.waiting() == ["web"], f"{self.tab()}")
        self.assertEqual({r["project"] for r in self.tab()["rows"]}, {"api"})
        self.assertEqual(self.program_waiting(), ["web"])
        # "Mark all as seen" ends every wait; the button then rests.
        p.click(p.button("Mark all as seen"))
        p.until(lambda: self.waiting() == [] and not p.find_all(".waiting"), "waiting list still shown")
        self.assertEqual(self.program_waiting(), [])
        self.assertIs(p.prop(p.button("Mark all as seen"), "disabled"), True)
        # The waiting list follows events as they arrive.
        self.post("db", "question")
        p.until(lambda: self.waiting() == ["db"], "a new wait not pinned")

    def test_d_clear_history_asks_first(self):
        p = self.page
        self.post("api", "question", "q")
        self.post("web", "stop")
        p.until(lambda: len(self.tab()["rows"]) == 2 and self.waiting() == ["web", "api"], f"{self.tab()}")
        question = '[role="dialog"][aria-label="Clear history"]'
        # Escape, Cancel and a click beside the box all leave the record as it was.
        for how in ("escape", "cancel", "shade"):
            with self.subTest(how=how):
                p.click(self.clear_button())
                p.until(lambda: p.find_all(question), "no confirmation")
                self.assertIn("Clear the activity history?", p.text(p.find(question)))
                if how == "escape":
                    p.keys(ESCAPE)
                elif how == "cancel":
                    p.click(p.find(f"{question} button:not(.danger)"))
                else:
                    p.js("const s = document.querySelector('.shade');"
                         "s.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); s.click();")
                p.until(lambda: not p.find_all(question), "confirmation still open")
                time.sleep(0.3)
                self.assertEqual(len(self.tab()["rows"]), 2)
                self.assertEqual(self.program_waiting(), ["web", "api"])
        p.click(self.clear_button())
        p.click(p.until(lambda: p.find_all(f"{question} button.danger"))[0])
        p.until(lambda: self.tab()["rows"] == [] and self.waiting() == [], "history not cleared")
        p.until(lambda: p.by_text("div", "No activity yet"))
        self.assertEqual(self.program_waiting(), [])
        view = self.wd.call("GetActivity", {"project": "", "event": "", "beforeId": 0, "limit": 10})["ok"]
        self.assertEqual((view["events"], view["projects"]), ([], []))
        self.assertIs(p.prop(self.clear_button(), "disabled"), True)
        # The record goes on after a clear.
        self.post("api", "start")
        self.until_rows([("api", "start", "")])

    def test_e_pages_through_a_long_history(self):
        p = self.page
        total = 120
        # Posted while another tab is shown: a live timeline keeps every event it showed, so the
        # first page is only this long when the tab opens on the whole history.
        p.tab("general")
        for i in range(1, total + 1):
            self.post("api" if i % 3 else "web", "stop" if i % 2 else "start", f"event {i}")
        # Answered as soon as queued; written a moment later.
        p.until(lambda: self.wd.call("GetActivity", {"project": "", "event": "", "beforeId": 0, "limit": 1})
                ["ok"]["events"][0]["message"] == "event 120", "the last event not recorded")
        p.tab("activity")
        p.until(lambda: len(self.tab()["rows"]) == 50, f"first page: {len(self.tab()['rows'])}", 20)
        self.assertEqual(self.shown()[0][2], "event 120")
        # Page by page, in order, none twice, none left out.
        for count in (100, 120):
            self.assertEqual(self.tab()["more"], ["Show older"])
            p.click(p.button("Show older"))
            p.until(lambda: len(self.tab()["rows"]) == count, f"after Show older: {len(self.tab()['rows'])}")
        self.assertEqual(self.tab()["more"], [])
        self.assertEqual([m for _, _, m in self.shown()], [f"event {i}" for i in range(total, 0, -1)])
        # A live update keeps the older pages shown.
        self.post("web", "question", "event 121")
        p.until(lambda: len(self.tab()["rows"]) == total + 1, f"after an update: {len(self.tab()['rows'])}")
        self.assertEqual(self.shown()[0][2], "event 121")
        self.assertEqual(self.shown()[-1][2], "event 1")
        # A filter pages on its own: web's 41 events, 40 of them from before.
        self.filter("project", "web")
        p.until(lambda: len(self.tab()["rows"]) == 41 and self.tab()["more"] == [], f"{len(self.tab()['rows'])}")
        self.filter("project", "api")
        p.until(lambda: len(self.tab()["rows"]) == 50 and self.tab()["more"] == ["Show older"])
        p.click(p.button("Show older"))
        p.until(lambda: len(self.tab()["rows"]) == 80 and self.tab()["more"] == [])
        self.assertEqual({r["project"] for r in self.tab()["rows"]}, {"api"})

    def test_f_timeline_grouped_by_day(self):
        p = self.page
        now = int(time.time() * 1000)
        self.seed([(now - 8 * DAY_MS, "api", "stop", "a week ago"), (now - DAY_MS, "web", "start", "yesterday")])
        self.post("api", "question", "today")
        p.until(lambda: len(self.tab()["rows"]) == 3, f"{self.tab()}")
        week = time.localtime((now - 8 * DAY_MS) / 1000)
        date = time.strftime("%A, %B ", week) + str(week.tm_mday)
        if week.tm_year != time.localtime().tm_year:
            date += f", {week.tm_year}"
        self.assertEqual(self.tab()["days"], ["Today", "Yesterday", date])
        texts = [p.text(e) for e in p.find_all(".activity-day .section-title")]
        self.assertEqual([t.lower() for t in texts], ["today", "yesterday", date.lower()])

    def seed(self, events):
        """Older events, put into the program's own record file under the lowest ids (so older
        than anything it recorded), as days gone by leave them."""
        path = os.path.join(self.home, ".local", "state", "zentrill", "activity.db")
        db = sqlite3.connect(path, timeout=10)
        try:
            for i, (t, project, event, message) in enumerate(events, start=1):
                db.execute("INSERT INTO events(id, time, project, event, message, client, muted) "
                           "VALUES (?, ?, ?, ?, ?, '127.0.0.1', 0)", (i, t, project, event, message))
            db.commit()
        finally:
            db.close()

    # --- the tray ---
    def test_g_tray_asks_for_attention_and_opens_a_project(self):
        p, desk = self.page, self.desk
        tray = self.tray()
        status = f"Listening on 127.0.0.1:{self.stored()['port']}"
        p.until(lambda: tray.labels() == [status, "-"] + PLAIN_MENU, f"menu at the start: {tray.labels()}")
        self.assertEqual(str(tray.prop("Status")), "Active")
        self.post("api-server", "question", "Which database?")
        self.post("web", "stop")
        self.post("docs", "start")
        lines = ["web \u2014 finished \u00b7 just now", "api-server \u2014 asks a question \u00b7 just now"]
        p.until(lambda: tray.labels() == [status, "-"] + lines + ["Mark All as Seen", "-"] + PLAIN_MENU,
                f"menu with two waiting: {tray.labels()}")
        self.assertEqual(str(tray.prop("Status")), "NeedsAttention")
        tip = tray.prop("ToolTip")
        self.assertEqual((str(tip[2]), str(tip[3])), ("Zentrill", "2 sessions waiting"))
        attention, icon = tray.prop("AttentionIconPixmap"), tray.prop("IconPixmap")
        self.assertEqual((int(attention[0][0]), int(attention[0][1])), (36, 36))
        self.assertNotEqual(bytes(attention[0][2]), bytes(icon[0][2]))

        # The entry, with the window hidden and another tab current: the window comes back on the
        # project's activity, and the project no longer waits.
        p.tab("general")
        desk.close_window("Zentrill")
        p.until(lambda: not desk.windows("^Zentrill$"), "window not hidden")
        tray.click(lines[1])
        p.until(lambda: desk.windows("^Zentrill$"), "the entry did not show the window")
        p.until(lambda: self.tab()["tab"] == "Activity" and self.tab()["project"] == "api-server",
                f"not on the project's activity: {self.tab()['tab']} {self.tab()['project']}")
        p.until(lambda: {r["project"] for r in self.tab()["rows"]} == {"api-server"})
        self.assertEqual(self.program_waiting(), ["web"])
        p.until(lambda: self.waiting() == ["web"])
        p.until(lambda: tray.labels() == [status, "-", lines[0], "Mark All as Seen", "-"] + PLAIN_MENU,
                f"menu after the entry: {tray.labels()}")
        self.assertEqual(str(tray.prop("ToolTip")[3]), "1 session waiting")

        # More than eight: the eight newest and a line that counts the rest, which cannot be clicked.
        for i in range(1, 11):
            self.post(f"p{i}", "idle_prompt")
        p.until(lambda: "3 more\u2026" in tray.labels(), f"{tray.labels()}")
        labels = tray.labels()
        self.assertEqual(labels[2:10], [f"p{i} \u2014 is waiting for input \u00b7 just now" for i in range(10, 2, -1)])
        self.assertEqual(labels[10], "3 more\u2026")
        self.assertEqual(bool(tray.entry("3 more\u2026")[1]["enabled"]), False)
        self.assertEqual(str(tray.prop("ToolTip")[3]), "11 sessions waiting")
        # "Mark All as Seen" ends every wait: the page hears of it too.
        tray.click("Mark All as Seen")
        p.until(lambda: str(tray.prop("Status")) == "Active", "still asking for attention")
        p.until(lambda: tray.labels() == [status, "-"] + PLAIN_MENU)
        self.assertEqual(str(tray.prop("ToolTip")[3]), "")
        p.until(lambda: self.waiting() == [] and self.program_waiting() == [])

    # --- screenshots ---
    def test_z_screenshots_light_and_dark(self):
        if not os.environ.get("ZT_SHOTS"):
            self.skipTest("ZT_SHOTS not set")
        for mode, wid in self.themes():
            p = self.page
            self.wd.call("ClearHistory")
            now = int(time.time() * 1000)
            self.seed([(now - 3 * DAY_MS, "website", "stop", "Deployed the preview build"),
                       (now - 3 * DAY_MS + 60000, "website", "start", ""),
                       (now - DAY_MS, "api-server", "stop", "Refactored the session store; all 214 tests pass"),
                       (now - DAY_MS + 5000, "api-server", "pre_compact", "")])
            self.use_config(soundsEnabled=True, notificationsEnabled=False,
                            projectSettings=[{"id": "p2", "projectName": "docs", "soundsEnabled": False,
                                              "fileAccessEnabled": False}])
            self.post("docs", "start")
            self.post("docs", "stop", "Rewrote the install guide")
            self.post("api-server", "start")
            self.post("website", "permission_prompt", "Allow running `npm run build`?")
            self.post("api-server", "question", "Should the cache expire after 5 or 15 minutes?")
            p.tab("activity")
            p.until(lambda: len(self.tab()["rows"]) == 9 and len(self.tab()["waiting"]) == 3)
            time.sleep(0.8)
            self.shot(wid, f"activity-{mode}.png")
            self.filter("project", "api-server")
            p.until(lambda: {r["project"] for r in self.tab()["rows"]} == {"api-server"})
            time.sleep(0.5)
            self.shot(wid, f"activity-filtered-{mode}.png")
            p.click(self.clear_button())
            time.sleep(0.5)
            self.shot(wid, f"activity-clear-{mode}.png")
            p.keys(ESCAPE)
            self.filter("project", "")
            self.wd.call("ClearHistory")
            p.until(lambda: p.by_text("div", "No activity yet"))
            time.sleep(0.5)
            self.shot(wid, f"activity-empty-{mode}.png")


# Started beside the program by ColdWindowTest's wrapper, with the program's pid (the wrapper's own,
# which it keeps through exec), its port, a file to note the click in and the entry's label: waits for
# the server, posts a question, waits for the tray's entry and clicks it.
CLICKER = r"""
import http.client, json, sys, time
import dbus
pid, port, note, label = sys.argv[1:5]
def post():
    try:
        c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=2)
        c.request("POST", "/notify", json.dumps({"event_name": "question", "project": "api-server",
                                                 "message": "Which database?"}), {"Content-Type": "application/json"})
        return c.getresponse().status == 200
    except OSError:
        return False
end = time.monotonic() + 60
while not post() and time.monotonic() < end:
    time.sleep(0.02)
bus = dbus.SessionBus()
name = f"org.kde.StatusNotifierItem-{pid}-1"
while time.monotonic() < end:
    try:
        menu = dbus.Interface(bus.get_object(name, "/MenuBar"), "com.canonical.dbusmenu")
        found = [int(c[0]) for c in menu.GetLayout(0, -1, [])[1][2] if c[1].get("label") == label]
        if found:
            menu.Event(found[0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
            open(note, "w").write("clicked\n")
            break
    except dbus.DBusException:
        pass
    time.sleep(0.02)
"""


class ColdWindowTest(Harness):
    """The tray's entry clicked while the window's process is still starting, so that
    "activity:show" waits for the page: the page must still open on the project."""

    ENTRY = "api-server \u2014 asks a question \u00b7 just now"

    @classmethod
    def program(cls):
        clicker = os.path.join(cls.desk.dir, "clicker.py")
        with open(clicker, "w") as f:
            f.write(CLICKER)
        cls.clicked = os.path.join(cls.desk.dir, "clicked")
        wrapper = os.path.join(cls.desk.dir, "with-clicker.sh")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\n{d.PYTHON} '{clicker}' $$ {cls.port} '{cls.clicked}' '{cls.ENTRY}' &\n"
                    f"exec '{os.path.abspath(base.ARGS.exe)}' -debug\n")
        os.chmod(wrapper, 0o755)
        return wrapper

    @classmethod
    def first_view(cls):
        # Whichever tab: which one is what the test looks at.
        return '[role="tablist"]'

    def setUp(self):
        pass  # the page as the program started it

    def test_the_entry_before_the_page_has_loaded(self):
        p = self.page
        p.until(lambda: d.read_text(self.clicked) == "clicked", "the clicker did not click", 30)
        p.until(lambda: p.js(READ_TAB)["tab"] == "Activity" and p.js(READ_TAB)["project"] == "api-server",
                f"not on the project's activity: {p.js(READ_TAB)}")
        p.until(lambda: [r["project"] for r in p.js(READ_TAB)["rows"]] == ["api-server"])
        self.assertEqual(p.js(READ_TAB)["waiting"], [])
        # What makes this the case it is meant to be: the click came before the page had loaded.
        with open(self.out) as f:
            out = f.read()
        shown, loaded = out.find('Activity: showing "api-server"'), out.find("Settings window: page loaded")
        self.assertTrue(0 <= shown < loaded, out)


class ColdDeployTest(ColdWindowTest):
    """The same for "Deploy Hooks...": "show:deploy" comes before the page has loaded, and the
    page must still open the deploy dialog."""

    ENTRY = "Deploy Hooks..."

    def test_the_entry_before_the_page_has_loaded(self):
        p = self.page
        p.until(lambda: d.read_text(self.clicked) == "clicked", "the clicker did not click", 30)
        p.until(lambda: p.js('return document.querySelectorAll(\'[role="dialog"][aria-label="Deploy Hooks"]\').length') == 1,
                "the deploy dialog did not open")
        with open(self.out) as f:
            out = f.read()
        shown, loaded = out.find("Deploy Hooks: showing the dialog"), out.find("Settings window: page loaded")
        self.assertTrue(0 <= shown < loaded, out)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    base.ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
