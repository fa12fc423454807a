#!/usr/bin/env python3
"""The settings page in the real program, driven through WebKitWebDriver as a user would: a window
under Xvfb with openbox, a private session bus, a scratch HOME, PulseAudio with a null sink, and
the program's configuration file checked after each change.
    settings_page_test.py --exe PATH/zentrill [unittest arguments]
Screenshots of every tab, light and dark, go to $ZT_SHOTS when it is set."""
import argparse
import array
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop", "harness"))
import desktop as d  # noqa: E402

ARGS = None
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
META, ESCAPE = "\ue03d", "\ue00c"
EVENTS = ["start", "stop", "question", "permission_prompt", "idle_prompt", "pre_compact"]


def new_id():
    return str(uuid.uuid4()).upper()


def mappings(sounds=None):
    return [{"id": new_id(), "event": e, "sounds": list((sounds or {}).get(e, [f"bundle:{e}.wav"])),
             "enabled": True, "volume": 0.5} for e in EVENTS]


def pack(name, description=None, sounds=None):
    return {"id": new_id(), "name": name, "description": description, "defaultSound": "bundle:stop.wav",
            "mappings": mappings(sounds), "repositoryPackId": None}


class Page:
    """The W3C WebDriver protocol over the session of d.WebDriver, with the few verbs the tests use."""

    def __init__(self, wd):
        self.wd = wd

    def elements(self, path, using, value):
        # An element that goes away while the driver collects the matches makes it answer "stale
        # element reference"; the page has redrawn, so ask again.
        for attempt in range(5):
            try:
                return [e[ELEMENT] for e in self.wd.s("POST", path, {"using": using, "value": value})]
            except RuntimeError as e:
                if "stale element" not in str(e) or attempt == 4:
                    raise
                time.sleep(0.05)

    def find_all(self, css, root=None):
        return self.elements(f"/element/{root}/elements" if root else "/elements", "css selector", css)

    def find(self, css, root=None):
        found = self.find_all(css, root)
        if not found:
            raise AssertionError(f"nothing matches {css}")
        return found[0]

    def by_text(self, tag, text):
        return self.elements("/elements", "xpath", f"//{tag}[normalize-space(.)={json.dumps(text)}]")

    def button(self, text):
        found = self.by_text("button", text)
        if not found:
            raise AssertionError(f"no button {text!r}")
        return found[0]

    def click(self, el):
        self.wd.s("POST", f"/element/{el}/click", {})

    def type(self, el, text):
        self.wd.s("POST", f"/element/{el}/value", {"text": text})

    def clear(self, el):
        self.wd.s("POST", f"/element/{el}/clear", {})

    def text(self, el):
        # The driver's own text command answers "" for some visible, ellipsised spans.
        return self.js("return arguments[0].innerText", {ELEMENT: el})

    def prop(self, el, name):
        return self.wd.s("GET", f"/element/{el}/property/{name}")

    def js(self, script, *args):
        return self.wd.execute(script, *args)

    def keys(self, *keys):
        """Presses the keys together, then lets them go in reverse order."""
        down = [{"type": "keyDown", "value": k} for k in keys]
        up = [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self.wd.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": down + up}]})
        self.wd.s("DELETE", "/actions")

    def tab(self, key):
        self.click(self.find(f'[data-tab="{key}"]'))
        self.until(lambda: self.find_all(f"#tab-{key}"), f"tab {key} not shown")

    def until(self, cond, message="condition not met", timeout=10):
        v = d.wait_for(cond, timeout)
        if not v:
            raise AssertionError(message)
        return v


class SettingsPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desk = d.Desktop(watcher=True)
        env = cls.desk.env
        cls.home = env["HOME"]
        cls.config_path = os.path.join(env["XDG_CONFIG_HOME"], "zentrill", "config.json")
        os.makedirs(os.path.dirname(cls.config_path))
        cls.port = d.free_port()
        cls.default = pack("Default")
        cls.write_config(cls.base_config())

        # Sound: PulseAudio with a null sink, in the same runtime folder the program gets.
        audio = os.path.join(HERE, "..", "alerts", "harness", "audio.sh")
        subprocess.run(["sh", audio, "start", cls.desk.dir], check=True, capture_output=True, env=env)
        cls.audio = audio

        # Links opened "in the user's browser" reach this recorder through the desktop's default handler.
        cls.opened = os.path.join(cls.desk.dir, "opened.txt")
        apps = os.path.join(cls.desk.dir, "data", "applications")
        os.makedirs(apps)
        recorder = os.path.join(cls.desk.dir, "browser.sh")
        with open(recorder, "w") as f:
            f.write(f"#!/bin/sh\necho \"$1\" >> '{cls.opened}'\n")
        os.chmod(recorder, 0o755)
        with open(os.path.join(apps, "zt-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Browser\nExec=" + recorder + " %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=zt-browser.desktop\n"
                    "x-scheme-handler/http=zt-browser.desktop\n")
        gtk = os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0")
        os.makedirs(gtk)
        cls.gtk_settings = os.path.join(gtk, "settings.ini")
        cls.start_program()

    @classmethod
    def start_program(cls, dark=False):
        with open(cls.gtk_settings, "w") as f:
            f.write(f"[Settings]\ngtk-application-prefer-dark-theme={1 if dark else 0}\n")
        cls.out = os.path.join(cls.desk.dir, "zentrill.out")
        cls.pidfile = os.path.join(cls.desk.dir, "zentrill.pid")
        launcher = d.write_launcher(os.path.join(cls.desk.dir, "launch.sh"), cls.program(), [],
                                    {"ZENTRILL_WEBDRIVER": "1",
                                     "XDG_DATA_HOME": os.path.join(cls.desk.dir, "data"), **cls.program_env()},
                                    cls.out, cls.pidfile)
        cls.wd = d.WebDriver(cls.desk, launcher)
        with open(cls.pidfile) as f:
            cls.pid = int(f.read())
        cls.page = Page(cls.wd)
        cls.page.until(lambda: cls.page.find_all(cls.first_view()), "first view never drawn", 30)

    @classmethod
    def first_view(cls):
        """What the page shows once it has started: the General tab, unless a fixture's program
        is told to show something else at once."""
        return '[data-row="Port"] input'

    @classmethod
    def program(cls):
        """What the launcher runs: the program, or a fixture's wrapper that ends in it."""
        return ARGS.exe

    @classmethod
    def program_env(cls):
        """Extra environment for the program, for fixtures that put stand-ins on its PATH."""
        return {}

    @classmethod
    def stop_program(cls):
        cls.wd.close()
        if d.alive(cls.pid):
            os.kill(cls.pid, signal.SIGTERM)
            if not d.wait_for(lambda: not d.alive(cls.pid), 10):
                os.kill(cls.pid, signal.SIGKILL)

    @classmethod
    def tearDownClass(cls):
        cls.stop_program()
        for name in ("pulse.pid", "keep.pid"):
            try:
                with open(os.path.join(cls.desk.dir, name)) as f:
                    os.kill(int(f.read()), signal.SIGTERM)
            except (OSError, ValueError):
                pass
        cls.desk.stop()

    # --- configuration file ---
    @classmethod
    def base_config(cls, **changes):
        cfg = {"port": cls.port, "soundsEnabled": True, "notificationsEnabled": False, "whitelistEnabled": True,
               "whitelistIPs": ["127.0.0.1", "::1"], "activePackId": cls.default["id"],
               "soundPacks": [cls.default], "fileAccessEnabled": False, "allowedExtensions": ["txt"],
               "allowedFolders": [], "authToken": "", "localhostOnly": True, "projectSettings": [],
               "repositoryURLs": []}
        cfg.update(changes)
        return cfg

    @classmethod
    def write_config(cls, cfg):
        tmp = cls.config_path + ".test"
        with open(tmp, "w") as f:
            json.dump(cfg, f, indent=2)
        os.replace(tmp, cls.config_path)

    def stored(self):
        with open(self.config_path) as f:
            return json.load(f)

    def use_config(self, **changes):
        """Puts a configuration in the file and lets the page hear of it, as after a hand edit."""
        cfg = self.base_config(**changes)
        cfg["port"] = self.stored()["port"]
        self.write_config(cfg)
        self.assertIn("ok", self.wd.call("RefreshConfig"))
        self.page.until(lambda: self.page.js("return document.readyState") == "complete")
        return cfg

    def setUp(self):
        self.use_config()
        self.page.tab("general")

    def health(self, port):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    # --- General ---
    def port_field(self):
        return self.page.find('[data-row="Port"] input')

    def port_error(self):
        found = self.page.find_all(".port-error")
        return self.page.text(found[0]) if found else None

    def apply_port(self, text):
        p = self.page
        field = self.port_field()
        p.clear(field)
        p.type(field, text)
        p.click(p.button("Apply"))

    def test_a_general_first_then_the_last_tab_stays_current_across_hide_and_show(self):
        p, desk = self.page, self.desk
        # Only on the first start is General current, so this runs first.
        self.assertEqual(p.js("return document.title"), "Zentrill Settings")
        current = p.find_all('[role="tab"][aria-selected="true"]')
        self.assertEqual([p.text(e) for e in current], ["General"])
        self.assertEqual([p.text(e) for e in p.find_all('[role="tab"]')],
                         ["General", "Activity", "Away", "Sound Packs", "Projects", "Security", "File Access", "About"])
        p.tab("about")
        wins = p.until(lambda: desk.windows("^Zentrill$"), "no settings window")
        # Meta+W hides the window through the program.
        p.keys(META, "w")
        p.until(lambda: not desk.windows("^Zentrill$"), "Meta+W did not hide the window")
        self.assertTrue(d.alive(self.pid))
        # The tray's "Settings..." shows it again, with the page as it was.
        self.tray_click("Settings...")
        p.until(lambda: desk.windows("^Zentrill$"), "window not shown again")
        self.assertEqual(p.text(p.find('[role="tab"][aria-selected="true"]')), "About")
        # Closing hides too.
        desk.close_window("Zentrill")
        p.until(lambda: not desk.windows("^Zentrill$"), "closing did not hide the window")
        self.tray_click("Settings...")
        p.until(lambda: desk.windows("^Zentrill$"), "window not shown again")
        self.assertEqual(p.text(p.find('[role="tab"][aria-selected="true"]')), "About")
        self.assertEqual(len(wins), 1)

    def tray_click(self, label):
        """Clicks a tray menu entry as the desktop's tray host would, over the session bus."""
        tray = d.Tray(self.desk, self.pid)
        self.page.until(lambda: tray.entry(label)[0] is not None, f"no tray entry {label!r}")
        tray.click(label)

    def test_b_port_field_keeps_typed_text_and_follows_after_apply(self):
        p = self.page
        old = self.stored()["port"]
        new = d.free_port()
        field = self.port_field()
        self.assertEqual(p.prop(field, "value"), str(old))
        self.assertFalse(p.by_text("button", "Apply"))
        p.clear(field)
        p.type(field, str(new))
        self.assertTrue(p.by_text("button", "Apply"))
        # A new configuration while typing leaves the typed text alone.
        self.assertIn("ok", self.wd.call("UpdateConfig", {"soundsEnabled": False}))
        p.until(lambda: p.prop(p.find('[data-row="Sounds"] input'), "checked") is False)
        self.assertEqual(p.prop(self.port_field(), "value"), str(new))
        p.click(p.button("Apply"))
        p.until(lambda: self.stored()["port"] == new, "port not stored")
        p.until(lambda: self.health(new), "server not listening on the new port")
        p.until(lambda: not p.by_text("button", "Apply"), "Apply still shown")
        self.assertIsNone(self.port_error())
        # Not edited any more: the field follows the holder.
        other = d.free_port()
        self.assertIn("ok", self.wd.call("SetPort", other))
        p.until(lambda: p.prop(self.port_field(), "value") == str(other), "field did not follow the holder")
        self.assertTrue(self.health(other))

    def test_c_port_outside_the_range_does_nothing(self):
        p = self.page
        before = self.stored()["port"]
        mtime = os.stat(self.config_path).st_mtime_ns
        for text in ("0", "70000"):
            with self.subTest(port=text):
                self.apply_port(text)
                time.sleep(0.5)
                self.assertEqual(self.stored()["port"], before)
                self.assertEqual(os.stat(self.config_path).st_mtime_ns, mtime, "configuration written")
                self.assertIsNone(self.port_error())
                self.assertTrue(self.health(before))
                # Still being edited.
                self.assertEqual(p.prop(self.port_field(), "value"), text)
        self.apply_port(str(before))
        p.until(lambda: not p.by_text("button", "Apply"))

    def test_d_busy_port_shows_the_error_without_error_prefix(self):
        p = self.page
        before = self.stored()["port"]
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            taken = busy.getsockname()[1]
            self.apply_port(str(taken))
            error = p.until(self.port_error, "no port error shown")
            self.assertTrue(error.startswith("listen on "), error)
            self.assertNotIn("Error:", error)
            self.assertEqual(p.js("return getComputedStyle(arguments[0]).color", {ELEMENT: p.find(".port-error")}),
                             "rgb(255, 59, 48)")
            self.assertEqual(p.js("return getComputedStyle(arguments[0]).fontSize", {ELEMENT: p.find(".port-error")}),
                             "11px")
            # The port is stored all the same; the field stays as typed with its Apply.
            self.assertEqual(self.stored()["port"], taken)
            self.assertEqual(p.prop(self.port_field(), "value"), str(taken))
            self.assertTrue(p.by_text("button", "Apply"))
            # Typing clears the error.
            p.type(self.port_field(), "1")
            p.until(lambda: self.port_error() is None, "error not cleared by typing")
        self.apply_port(str(before))
        p.until(lambda: self.health(before), "server not back")
        self.assertIsNone(self.port_error())

    def test_e_sounds_ticked_twice_quickly(self):
        p = self.page
        box = p.find('[data-row="Sounds"] input')
        self.assertIs(p.prop(box, "checked"), True)
        # Two clicks before any event: each asks for the holder's value negated, so both ask for off.
        p.js("arguments[0].click(); arguments[0].click();", {ELEMENT: box})
        p.until(lambda: self.stored()["soundsEnabled"] is False, "sounds not switched off")
        time.sleep(0.5)
        self.assertIs(self.stored()["soundsEnabled"], False)
        self.assertIs(p.prop(box, "checked"), False)
        # Two clicks with the event in between: off, then on again.
        p.click(box)
        p.until(lambda: p.prop(box, "checked") is True, "box did not follow the event")
        p.click(box)
        p.until(lambda: self.stored()["soundsEnabled"] is False and p.prop(box, "checked") is False)
        # Notifications likewise go by the holder; the box shows only what is stored.
        note = p.find('[data-row="Notifications"] input')
        p.click(note)
        p.until(lambda: self.stored()["notificationsEnabled"] is True and p.prop(note, "checked") is True)

    def test_f_sound_pack_choice_and_missing_active_pack(self):
        p = self.page
        nature = pack("Nature Sounds")
        self.use_config(soundPacks=[self.default, nature])
        select = p.until(lambda: len(p.find_all('[data-row="Sound Pack"] option')) == 2
                         and p.find('[data-row="Sound Pack"] select'))
        self.assertEqual(p.prop(select, "offsetWidth"), 180)
        self.assertEqual(p.prop(select, "value"), self.default["id"])
        p.js("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change', {bubbles: true}));",
             {ELEMENT: select}, nature["id"])
        p.until(lambda: self.stored()["activePackId"] == nature["id"], "active pack not stored")
        p.until(lambda: p.prop(select, "value") == nature["id"])
        # An active id that names no pack selects nothing.
        self.use_config(soundPacks=[self.default, nature], activePackId="gone")
        p.until(lambda: p.prop(p.find('[data-row="Sound Pack"] select'), "selectedIndex") == -1)

    def test_q_start_at_login_and_the_deploy_dialog_host(self):
        p, desk = self.page, self.desk
        entry = os.path.join(self.desk.env["XDG_CONFIG_HOME"], "autostart", "zentrill.desktop")
        box = p.find('[data-row="Start at Login"] input')
        self.assertIs(p.prop(box, "checked"), False)
        p.click(box)
        p.until(lambda: os.path.exists(entry), "no autostart entry")
        p.until(lambda: p.prop(box, "checked") is True, "box does not show the entry")
        # A new view asks the program again.
        p.tab("about")
        p.tab("general")
        p.until(lambda: p.prop(p.find('[data-row="Start at Login"] input'), "checked") is True)
        p.click(p.find('[data-row="Start at Login"] input'))
        p.until(lambda: not os.path.exists(entry), "autostart entry not removed")
        # "Deploy Hooks" opens the dialog over the window; Meta+W then does nothing.
        p.click(p.button("Deploy Hooks"))
        p.until(lambda: p.find_all('[role="dialog"][aria-label="Deploy Hooks"]'), "deploy dialog not opened")
        p.keys(META, "w")
        time.sleep(0.5)
        self.assertTrue(desk.windows("^Zentrill$"), "Meta+W hid the window under the deploy dialog")
        p.click(p.find('[role="dialog"] [title="Close"]'))
        p.until(lambda: not p.find_all('[role="dialog"]'), "deploy dialog not closed")
        # The tray's "Deploy Hooks..." opens it too, through "show:deploy".
        self.tray_click("Deploy Hooks...")
        p.until(lambda: p.find_all('[role="dialog"][aria-label="Deploy Hooks"]'), "show:deploy did not open it")
        p.js("const s = document.querySelector('.shade');"
             "s.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); s.click();")
        p.until(lambda: not p.find_all('[role="dialog"]'), "outside click did not close the dialog")

    # --- what is shown is what the program uses ---
    def settle(self):
        """Lets the page draw what it was just handed."""
        self.wd.execute_async("const done = arguments[arguments.length - 1];"
                              "requestAnimationFrame(() => setTimeout(() => done(true), 0));")

    def notice(self):
        found = self.page.find_all(".notice .notice-text")
        return self.page.text(found[0]) if found else None

    def dismiss_notice(self):
        p = self.page
        p.click(p.find('.notice [title="Dismiss"]'))
        p.until(lambda: not p.find_all(".notice"), "notice not dismissed")

    def test_r_an_announcement_that_arrives_late_never_replaces_a_newer_one(self):
        p = self.page
        sounds, note = '[data-row="Sounds"] input', '[data-row="Notifications"] input'
        # Every announcement the program sends, as sent.
        p.js("window.__heard = [];"
             "window.__unheard = window.zentrill.on('config:changed', (...a) => window.__heard.push(a));")
        self.addCleanup(lambda: p.js("window.__unheard()"))
        self.assertIn("ok", self.wd.call("UpdateConfig", {"soundsEnabled": False}))
        p.until(lambda: p.prop(p.find(sounds), "checked") is False)
        self.assertIn("ok", self.wd.call("UpdateConfig", {"notificationsEnabled": True}))
        p.until(lambda: p.prop(p.find(note), "checked") is True)
        first = p.js("return window.__heard.find((a) => a[0].notificationsEnabled === false)")
        self.assertIsNotNone(first, "the first change was not announced")
        # The first change's announcement once more, after the second's: two page calls on the
        # program's pool can deliver theirs in this order.
        p.js("window.__zentrillDispatch('config:changed', arguments[0])", first)
        self.settle()
        self.assertIs(p.prop(p.find(note), "checked"), True, "an older configuration replaced a newer one")
        self.assertIs(p.prop(p.find(sounds), "checked"), False)
        # The next click goes from the newer one: notifications off again.
        p.click(p.find(note))
        p.until(lambda: self.stored()["notificationsEnabled"] is False, "the click did not switch notifications off")
        p.until(lambda: p.prop(p.find(note), "checked") is False)

    def test_s_a_change_that_cannot_be_saved_shows_what_is_in_use_and_why(self):
        p = self.page
        folder = os.path.dirname(self.config_path)
        # A file where the configuration's folder was: the store keeps what it holds in memory, and
        # writing fails (for root too).
        os.rename(folder, folder + ".away")
        open(folder, "w").close()

        def restore():
            if os.path.isfile(folder):
                os.remove(folder)
                os.rename(folder + ".away", folder)
        self.addCleanup(restore)
        box = p.find('[data-row="Sounds"] input')
        self.assertIs(p.prop(box, "checked"), True)
        p.click(box)
        p.until(lambda: p.prop(box, "checked") is False, "the box does not show the setting in use")
        text = p.until(self.notice, "no error shown")
        self.assertTrue(text.startswith("Settings could not be saved: "), text)
        self.assertIs(self.wd.call("GetConfig")["ok"]["soundsEnabled"], False)
        # Nothing covers it, a box over the page included.
        self.assertTrue(p.js("const r = arguments[0].getBoundingClientRect();"
                             "return arguments[0].contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2))",
                             {ELEMENT: p.find(".notice")}))
        self.desk.screenshot("save-failed.png")
        self.dismiss_notice()
        # With the folder back, the next change is saved, and the page shows the file's state.
        restore()
        p.click(p.find('[data-row="Notifications"] input'))
        p.until(lambda: self.stored()["notificationsEnabled"] is True, "not saved with the folder back")
        p.until(lambda: p.prop(p.find('[data-row="Sounds"] input'), "checked") is self.stored()["soundsEnabled"])
        self.assertIsNone(self.notice())

    def test_t_start_at_login_that_cannot_be_changed_shows_the_stored_state(self):
        p = self.page
        autostart = os.path.join(self.desk.env["XDG_CONFIG_HOME"], "autostart")
        entry = os.path.join(autostart, "zentrill.desktop")
        if os.path.isdir(autostart):
            os.rename(autostart, autostart + ".away")
            self.addCleanup(os.rename, autostart + ".away", autostart)
        # A file where the entry's folder belongs: the entry cannot be written.
        open(autostart, "w").close()
        self.addCleanup(os.remove, autostart)
        p.tab("about")
        p.tab("general")
        box = p.find('[data-row="Start at Login"] input')
        self.assertIs(p.prop(box, "checked"), False)
        p.click(box)
        p.until(lambda: self.notice() or p.prop(box, "checked"), "the click did nothing")
        self.settle()
        self.assertIs(p.prop(box, "checked"), False, "the box is ticked, yet nothing starts at login")
        text = p.until(self.notice, "no error shown")
        self.assertTrue(text.startswith("Start at Login could not be turned on: "), text)
        self.assertIs(self.wd.call("IsAutoStartEnabled")["ok"], False)
        self.dismiss_notice()
        # An entry that cannot be removed (a folder in its place): turning it off fails, and the box
        # stays ticked as long as something starts at login.
        os.remove(autostart)
        os.makedirs(entry)
        p.tab("about")
        p.tab("general")
        box = p.until(lambda: p.prop(p.find('[data-row="Start at Login"] input'), "checked") is True
                      and p.find('[data-row="Start at Login"] input'), "stored state not shown")
        p.click(box)
        p.until(lambda: self.notice() or not p.prop(box, "checked"), "the click did nothing")
        self.settle()
        self.assertIs(p.prop(box, "checked"), True, "the box is clear, yet the entry is still there")
        text = p.until(self.notice, "no error shown")
        self.assertTrue(text.startswith("Start at Login could not be turned off: "), text)
        self.dismiss_notice()
        os.rmdir(entry)
        os.rmdir(autostart)
        open(autostart, "w").close()  # removed by the cleanup

    # --- Sound Packs ---
    def open_packs(self, **changes):
        self.use_config(**changes)
        self.page.tab("soundPacks")
        want = len(changes.get("soundPacks", [self.default]))
        if want:
            self.page.until(lambda: len(self.page.find_all(".pack-row")) == want, "pack list not shown")

    def row(self, pack_id):
        return self.page.find(f'[data-pack="{pack_id}"]')

    def row_button(self, pack_id, title):
        return self.page.find(f'[title="{title}"]', self.row(pack_id))

    def dialogs(self):
        return self.page.find_all('[role="dialog"]')

    def test_g_add_then_cancel_stores_nothing_then_done_appends_new_pack(self):
        p = self.page
        self.open_packs()
        before = self.stored()
        p.click(p.find('[title="Add new pack"]'))
        p.until(lambda: p.by_text("div", "Edit Sound Pack"), "editor not opened")
        self.assertEqual(p.prop(p.find('.editor input[name="name"]'), "value"), "New Pack")
        p.click(p.button("Cancel"))
        p.until(lambda: not self.dialogs(), "editor still open")
        self.assertEqual(self.stored(), before)
        # Opened again, the click outside the dialog cancels as well.
        p.click(p.find('[title="Add new pack"]'))
        p.until(self.dialogs)
        p.js("const s = document.querySelector('.shade');"
             "s.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); s.click();")
        p.until(lambda: not self.dialogs(), "outside click did not close the editor")
        self.assertEqual(self.stored(), before)
        p.click(p.find('[title="Add new pack"]'))
        p.until(self.dialogs)
        p.click(p.button("Done"))
        p.until(lambda: len(self.stored()["soundPacks"]) == 2, "pack not added")
        packs = self.stored()["soundPacks"]
        self.assertEqual([x["name"] for x in packs], ["Default", "New Pack"])
        self.assertEqual([m["event"] for m in packs[1]["mappings"]], EVENTS)
        self.assertEqual(self.stored()["activePackId"], self.default["id"])
        p.until(lambda: not self.dialogs(), "editor not closed after Done")
        p.until(lambda: len(p.find_all(".pack-row")) == 2, "list does not show the new pack")

    def open_editor(self, pack_id):
        p = self.page
        p.click(self.row_button(pack_id, "Edit"))
        p.until(lambda: p.find_all(".editor"), "editor not opened")

    def test_h_edit_and_cancel_leaves_the_pack_unchanged(self):
        p = self.page
        self.open_packs()
        before = self.stored()
        self.open_editor(self.default["id"])
        name = p.find('.editor input[name="name"]')
        p.clear(name)
        p.type(name, "Renamed")
        p.click(p.find('[data-sounds="stop"] [title="Remove"]'))
        self.assertEqual(p.find_all('[data-sounds="stop"] .sound-line'), [])
        slider = p.find('input[name="volume-stop"]')
        p.js("arguments[0].value = '0.85'; arguments[0].dispatchEvent(new Event('input', {bubbles: true}));",
             {ELEMENT: slider})
        p.until(lambda: "85%" in p.text(p.find_all(".volume-value")[1]))
        p.click(p.find('input[name="enabled-question"]'))
        p.click(p.button("Cancel"))
        # Edited: Cancel asks before the changes go.
        p.click(p.until(lambda: p.by_text("button", "Discard"), "not asked before discarding")[0])
        p.until(lambda: not self.dialogs())
        self.assertEqual(self.stored(), before)
        # The editor opened again shows the stored pack, not the cancelled changes.
        self.open_editor(self.default["id"])
        self.assertEqual(p.prop(p.find('.editor input[name="name"]'), "value"), "Default")
        self.assertEqual(len(p.find_all('[data-sounds="stop"] .sound-line')), 1)
        self.assertIn("50%", p.text(p.find_all(".volume-value")[1]))
        # Escape closes the editor without saving too.
        p.keys(ESCAPE)
        p.until(lambda: not self.dialogs(), "Escape did not close the editor")
        self.assertEqual(self.stored(), before)

    def test_i_removing_one_of_two_equal_sounds_removes_only_that_one(self):
        p = self.page
        a, b = "bundle:nature/stop.wav", "bundle:stop.wav"
        target = pack("Twins", sounds={"stop": [a, b, a]})
        self.open_packs(soundPacks=[self.default, target])
        self.open_editor(target["id"])
        lines = p.find_all('[data-sounds="stop"] .sound-line')
        self.assertEqual([p.text(p.find(".sound-name", x)) for x in lines], ["stop", "stop", "stop"])
        p.click(p.find('[title="Remove"]', lines[2]))
        p.until(lambda: len(p.find_all('[data-sounds="stop"] .sound-line')) == 2)
        # Editing the name and description is kept too, and the save lands in place.
        desc = p.find('.editor input[name="description"]')
        self.assertEqual(p.prop(desc, "placeholder"), "Optional")
        p.type(desc, "two of three")
        p.click(p.button("Done"))
        p.until(lambda: self.stored()["soundPacks"][1].get("description") == "two of three", "not saved")
        stop = next(m for m in self.stored()["soundPacks"][1]["mappings"] if m["event"] == "stop")
        self.assertEqual(stop["sounds"], [a, b])
        self.assertEqual([x["id"] for x in self.stored()["soundPacks"]], [self.default["id"], target["id"]])
        p.until(lambda: p.by_text("div", "two of three"), "description not shown in the list")

    def test_j_the_only_pack_cannot_be_deleted(self):
        p = self.page
        self.open_packs()
        delete = self.row_button(self.default["id"], "Delete")
        self.assertIs(p.prop(delete, "disabled"), True)
        p.js("arguments[0].click()", {ELEMENT: delete})
        time.sleep(0.3)
        self.assertEqual(self.dialogs(), [])
        self.assertEqual(len(self.stored()["soundPacks"]), 1)

    def test_k_escape_closes_only_the_deletion_box_and_delete_removes_the_pack(self):
        p, desk = self.page, self.desk
        other = pack("Other")
        self.open_packs(soundPacks=[self.default, other])
        p.click(self.row_button(self.default["id"], "Delete"))
        box = p.until(self.dialogs, "no confirmation")
        self.assertEqual(p.text(box[0]).split("\n")[0], "Delete Default?")
        p.keys(ESCAPE)
        p.until(lambda: not self.dialogs(), "Escape did not close the box")
        self.assertEqual(len(p.find_all(".pack-row")), 2)
        self.assertTrue(desk.windows("^Zentrill$"))
        self.assertEqual(len(self.stored()["soundPacks"]), 2)
        # Cancel closes it too; Delete removes the pack and the first remaining one becomes active.
        p.click(self.row_button(self.default["id"], "Delete"))
        p.until(self.dialogs)
        p.click(p.button("Cancel"))
        p.until(lambda: not self.dialogs())
        p.click(self.row_button(self.default["id"], "Delete"))
        p.until(self.dialogs)
        p.click(p.button("Delete"))
        p.until(lambda: [x["id"] for x in self.stored()["soundPacks"]] == [other["id"]], "not deleted")
        self.assertEqual(self.stored()["activePackId"], other["id"])
        p.until(lambda: not self.dialogs() and len(p.find_all(".pack-row")) == 1)
        p.until(lambda: p.find_all(".pack-row.active"), "remaining pack not shown as active")

    def test_l_no_packs_offers_the_default_pack(self):
        p = self.page
        self.open_packs()
        # The page never deletes the last pack; the program can (a file with no packs loads as a
        # first start instead).
        self.assertIn("ok", self.wd.call("DeletePack", self.default["id"]))
        p.until(lambda: p.by_text("div", "No sound packs"), "empty list text missing")
        self.assertEqual(p.find_all(".pack-row"), [])
        p.click(p.button("Create Default Pack"))
        p.until(lambda: self.stored()["activePackId"] != self.default["id"], "default pack not created")
        cfg = self.stored()
        active = [x for x in cfg["soundPacks"] if x["id"] == cfg["activePackId"]]
        self.assertEqual([x["name"] for x in active], ["Default"])
        p.until(lambda: p.find_all(".pack-row.active"), "new pack not shown as active")
        self.assertEqual(p.text(p.find(".pack-row.active .pack-name")), "Default")
        self.assertEqual(p.find_all(f'[data-pack="{active[0]["id"]}"].active'), p.find_all(".pack-row.active"))
        self.assertFalse(p.by_text("div", "No sound packs"))

    def file_dialog(self, title, path, select_all=False):
        desk = self.desk
        wins = self.page.until(lambda: desk.windows(title), f"no dialog {title!r}", 20)
        time.sleep(0.5)
        desk.run(["xdotool", "windowactivate", "--sync", wins[0]])
        desk.run(["xdotool", "key", "ctrl+a" if select_all else "ctrl+l"])
        time.sleep(0.3)
        desk.run(["xdotool", "type", "--delay", "20", path])
        time.sleep(0.3)
        desk.screenshot(f"dialog-{title.replace(' ', '-').lower()}.png")
        desk.run(["xdotool", "key", "Return"])
        self.page.until(lambda: not desk.windows(title), f"dialog {title!r} still open", 15)

    def test_m_export_and_import_through_the_file_dialogs(self):
        p = self.page
        shared = pack("Shared Pack", "made for the export test")
        self.open_packs(soundPacks=[self.default, shared])
        target = os.path.join(self.home, "exported-pack.zip")
        p.click(self.row_button(shared["id"], "Export"))
        # The save dialog proposes "Shared Pack.zip" in its name field: replace it with a whole path.
        self.file_dialog("Export Sound Pack", target, select_all=True)
        p.until(lambda: os.path.exists(target) and os.path.getsize(target) > 0, "archive not written")
        with open(target, "rb") as f:
            self.assertEqual(f.read(2), b"PK")
        p.click(p.find('[title="Import from ZIP"]'))
        self.file_dialog("Import Sound Pack", target)
        p.until(lambda: len(self.stored()["soundPacks"]) == 3, "archive not imported")
        packs = self.stored()["soundPacks"]
        self.assertEqual(packs[2]["name"], "Shared Pack")
        self.assertNotEqual(packs[2]["id"], shared["id"])
        self.assertEqual([m["event"] for m in packs[2]["mappings"]], EVENTS)
        self.assertEqual(self.stored()["activePackId"], self.default["id"])
        p.until(lambda: len(p.find_all(".pack-row")) == 3, "imported pack not listed")

    def test_n_preview_plays_even_with_sounds_off(self):
        p = self.page
        self.open_packs(soundsEnabled=False)
        self.open_editor(self.default["id"])
        heard = os.path.join(self.desk.dir, "heard.raw")
        rec = int(subprocess.run(["sh", self.audio, "record", self.desk.dir, heard], capture_output=True,
                                 text=True, check=True, env=self.desk.env).stdout.strip())
        try:
            time.sleep(0.5)
            silent = self.peak(heard)
            p.click(p.find('[data-sounds="stop"] [title="Play"]'))
            self.assertTrue(d.wait_for(lambda: self.peak(heard) > 1000, 10), "preview not heard")
        finally:
            os.kill(rec, signal.SIGTERM)
        self.assertLess(silent, 100)
        self.assertFalse(self.stored()["soundsEnabled"])
        p.click(p.button("Cancel"))

    @staticmethod
    def peak(path):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return 0
        samples = array.array("h")
        samples.frombytes(data[: len(data) // 2 * 2])
        return max((abs(s) for s in samples), default=0)

    def test_u_escape_closes_only_the_topmost_box_and_unsaved_edits_are_asked_about(self):
        p = self.page
        self.open_packs()
        before = self.stored()
        self.open_editor(self.default["id"])
        name = lambda: p.prop(p.find('.editor input[name="name"]'), "value")  # noqa: E731
        p.clear(p.find('.editor input[name="name"]'))
        p.type(p.find('.editor input[name="name"]'), "Edited")
        # The tray's "Deploy Hooks..." opens the deploy dialog over the editor; Escape closes that.
        self.tray_click("Deploy Hooks...")
        p.until(lambda: p.find_all('[role="dialog"][aria-label="Deploy Hooks"]'), "deploy dialog not opened")
        self.desk.screenshot("escape-1-deploy-over-editor.png")
        p.keys(ESCAPE)
        p.until(lambda: not p.find_all('[aria-label="Deploy Hooks"]'), "Escape did not close the deploy dialog")
        self.settle()
        self.assertTrue(p.find_all(".editor"), "Escape closed the editor underneath")
        self.assertEqual(name(), "Edited")
        self.desk.screenshot("escape-2-editor-left.png")

        question = '[role="dialog"][aria-label="Discard changes"]'
        shade = ("const all = document.querySelectorAll('.shade'), s = all[all.length - 1];"
                 "s.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); s.click();")
        ways = [("Escape", lambda: p.keys(ESCAPE)), ("Cancel", lambda: p.click(p.button("Cancel"))),
                ("a click outside", lambda: p.js(shade))]
        answers = [("Escape", lambda: p.keys(ESCAPE)), ("Keep Editing", lambda: p.click(p.button("Keep Editing"))),
                   ("a click outside", lambda: p.js(shade))]
        for way, leave in ways:
            for answer, keep in answers:
                with self.subTest(way=way, answer=answer):
                    leave()
                    box = p.until(lambda: p.find_all(question), f"{way} did not ask")[0]
                    self.assertEqual(p.text(box).split("\n")[0], "Discard changes to Default?")
                    keep()
                    p.until(lambda: not p.find_all(question), f"{answer} did not close the question")
                    self.settle()
                    self.assertTrue(p.find_all(".editor"), f"{answer} closed the editor")
                    self.assertEqual(name(), "Edited")
        p.keys(ESCAPE)
        p.until(lambda: p.find_all(question), "Escape did not ask")
        self.desk.screenshot("escape-3-discard-question.png")
        p.click(p.button("Discard"))
        p.until(lambda: not self.dialogs(), "Discard did not close the editor")
        self.assertEqual(self.stored(), before)
        # Nothing edited: nothing to ask.
        self.open_editor(self.default["id"])
        p.keys(ESCAPE)
        p.until(lambda: not self.dialogs(), "Escape did not close the unchanged editor")

    # --- About, link, errors, screenshots ---
    def test_o_about_tab(self):
        p = self.page
        p.tab("about")
        facts = p.until(lambda: p.find_all("[data-fact]"), "facts not shown")
        self.assertEqual(len(facts), 3)
        self.assertRegex(p.text(p.find(".about-version")), r"^Version \S+")
        self.assertRegex(p.text(p.find('[data-fact="built"]')), r"^[A-Z][a-z]+ \d{1,2}, \d{4}$")
        self.assertEqual(p.text(p.find('[data-fact="platform"]')), "linux/amd64")
        self.assertTrue(p.text(p.find('[data-fact="runtime"]')))
        icon = p.find(".about-icon")
        p.until(lambda: p.prop(icon, "naturalWidth") == 1024, "application icon not loaded")
        self.assertEqual((p.prop(icon, "width"), p.prop(icon, "height")), (96, 96))
        blurb = p.text(p.find(".about-blurb"))
        self.assertEqual(blurb, "Notifications, sounds, and file transfer for Claude Code sessions\non this machine, over SSH, "
                                "in containers and in WSL.")
        location = p.js("return location.href")
        p.click(p.by_text("a", "Claude Code")[0])
        # The opener's file exists before its line is written: wait for the line itself.
        p.until(lambda: d.read_text(self.opened), "link not handed to the desktop's browser")
        self.assertTrue(d.read_text(self.opened).startswith("https://"), d.read_text(self.opened))
        self.assertEqual(p.js("return location.href"), location)
        self.assertTrue(p.find_all('[data-fact="platform"]'))
        # Everything the page loaded came from the program itself.
        loaded = p.js("return [location.href].concat(performance.getEntriesByType('resource').map((r) => r.name))")
        self.assertTrue(all(u.startswith("zentrill://") for u in loaded), loaded)

    def test_p_a_failing_view_shows_a_message_not_a_blank_window(self):
        p = self.page
        p.until(lambda: p.find_all('[data-row="Sound Pack"] option'))
        time.sleep(0.5)
        # A configuration the page cannot draw (packs not a list) reaches the open tab.
        p.js("window.__zentrillDispatch('config:changed', [{port: 1, soundPacks: 5}]);")
        p.until(lambda: p.by_text("p", "Something went wrong while showing this page."), "no message")
        self.assertEqual(len(p.find_all('[role="tab"]')), 8)
        self.assertTrue(p.by_text("button", "Try Again"))
        # The program's next configuration and another visit draw the tab again.
        self.assertIn("ok", self.wd.call("RefreshConfig"))
        p.tab("about")
        p.tab("general")
        p.until(lambda: p.find_all('[data-row="Sound Pack"] option'), "tab not drawn again")

    def test_z_screenshots_light_and_dark(self):
        folder = os.environ.get("ZT_SHOTS")
        if not folder:
            self.skipTest("ZT_SHOTS not set")
        nature = pack("Nature Sounds", "Birdsong, rain and wind for every event")
        for mode, wid in self.themes():
            p = self.page
            self.use_config(soundPacks=[self.default, nature], notificationsEnabled=True)
            for key in ("general", "soundPacks", "projects", "security", "fileAccess", "about"):
                p.tab(key)
                time.sleep(0.8)
                self.shot(wid, f"{key}-{mode}.png")
            p.tab("soundPacks")
            self.open_editor(self.default["id"])
            time.sleep(0.8)
            self.shot(wid, f"editor-{mode}.png")
            p.keys(ESCAPE)
            p.click(self.row_button(nature["id"], "Delete"))
            time.sleep(0.8)
            self.shot(wid, f"delete-{mode}.png")
            p.keys(ESCAPE)

    def themes(self):
        """For screenshots: yields ("light", window) with the program as it runs, then restarts it
        with the desktop preferring dark and yields ("dark", window), the window sized alike."""
        for dark in (False, True):
            cls = type(self)
            if dark:
                cls.stop_program()
                cls.start_program(dark=True)
                cls.page.tab("general")
            self.assertEqual(cls.page.js("return matchMedia('(prefers-color-scheme: dark)').matches"), dark)
            wid = cls.page.until(lambda: self.desk.windows("^Zentrill$"))[0]
            self.desk.run(["xdotool", "windowsize", "--sync", wid, "560", "520"])
            yield ("dark" if dark else "light"), wid

    def shot(self, wid, name):
        folder = os.environ["ZT_SHOTS"]
        os.makedirs(folder, exist_ok=True)
        self.desk.run(["import", "-window", wid, os.path.join(folder, name)], check=True)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
