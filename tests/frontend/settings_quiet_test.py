#!/usr/bin/env python3
"""The General tab's quiet settings in the real program, driven through WebKitWebDriver with the
harness of settings_panels_test.py (dunst on the private bus): grouping, the sound gap, questions
through do-not-disturb and quiet hours, each stored as the program answers; and a grouped
notification as dunst shows it. Screenshots (dunst's grouped notification, the General tab light
and dark) go to $ZT_SHOTS when it is set.
    settings_quiet_test.py --exe PATH/zentrill [unittest arguments]"""
import argparse
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import settings_page_test as base  # noqa: E402
import settings_panels_test as panels  # noqa: E402
from settings_page_test import ELEMENT, d  # noqa: E402

ENTER = "\ue007"


class QuietSettingsTest(panels.PanelsHarness):
    def box(self, name):
        return self.page.find(f'input[name="{name}"]')

    def test_a_boxes_store_their_value_and_show_only_what_is_stored(self):
        p = self.page
        cases = [("groupNotifications", True), ("dndLetUrgentThrough", True), ("quietHoursEnabled", False)]
        # A file from before these settings shows their defaults.
        for name, default in cases:
            self.assertNotIn(name, self.stored())
            self.assertIs(p.prop(self.box(name), "checked"), default, name)
        for name, default in cases:
            with self.subTest(name):
                box = self.box(name)
                p.click(box)
                p.until(lambda: self.stored().get(name) is (not default), f"{name} not stored")
                p.until(lambda: p.prop(self.box(name), "checked") is (not default))
                p.click(self.box(name))
                p.until(lambda: self.stored().get(name) is default and p.prop(self.box(name), "checked") is default)

    def test_b_the_sound_gap_takes_seconds_from_0_to_3600(self):
        p = self.page
        cases = [("0.5", 0.5), ("0", 0), ("-3", 0), ("99999", 0), ("2", 2)]
        for text, want in cases:
            with self.subTest(text):
                field = self.box("soundGapSeconds")
                p.clear(field)
                p.type(field, text + ENTER)
                p.until(lambda: self.stored().get("soundGapSeconds", 2) == want, f"gap not {want}")
                # The field shows the stored value again, whatever was typed.
                p.until(lambda: p.prop(self.box("soundGapSeconds"), "value") == f"{want:g}")

    def test_c_quiet_hours_times_are_stored_as_picked(self):
        p = self.page
        self.assertIs(p.prop(self.box("quietHoursFrom"), "disabled"), True)
        p.click(self.box("quietHoursEnabled"))
        p.until(lambda: self.stored().get("quietHoursEnabled") is True)
        p.until(lambda: p.prop(self.box("quietHoursFrom"), "disabled") is False)
        self.assertEqual(p.prop(self.box("quietHoursFrom"), "value"), "22:00")
        self.assertEqual(p.prop(self.box("quietHoursTo"), "value"), "08:00")
        self.set_value(self.box("quietHoursFrom"), "23:30")
        p.until(lambda: self.stored().get("quietHoursFrom") == "23:30", "from not stored")
        self.set_value(self.box("quietHoursTo"), "06:15")
        p.until(lambda: self.stored().get("quietHoursTo") == "06:15", "to not stored")
        # The program refuses a time it cannot read; the page says why and shows the stored one.
        result = self.wd.call("UpdateConfig", {"quietHoursTo": "25:00"})
        self.assertEqual(result, {"error": 'quietHoursTo: "25:00" is not a time of day (HH:MM)'})
        self.assertEqual(self.stored()["quietHoursTo"], "06:15")

    def dunstctl(self, *args):
        return subprocess.run(["dunstctl", *args], env=self.desk.env, capture_output=True, text=True).stdout.strip()

    def test_d_a_burst_is_one_notification_with_its_count(self):
        p = self.page
        self.use_config(notificationsEnabled=True, soundsEnabled=False)
        self.dunstctl("close-all")
        for _ in range(3):
            self.assertEqual(self.post_event("api"), 200)
        p.until(lambda: self.dunstctl("count", "displayed") == "1", "no notification shown")
        time.sleep(0.5)
        self.assertEqual(self.dunstctl("count", "displayed"), "1")
        folder = os.environ.get("ZT_SHOTS")
        if folder:
            os.makedirs(folder, exist_ok=True)
            self.desk.run(["import", "-window", "root", os.path.join(folder, "dunst-grouped.png")], check=True)
        self.dunstctl("close-all")
        history = self.dunstctl("history")
        self.assertIn("3 events \u00b7 Stop: done", history)

    def test_z_general_tab_light_and_dark(self):
        if not os.environ.get("ZT_SHOTS"):
            self.skipTest("ZT_SHOTS not set")
        for mode, wid in self.themes():
            self.use_config(quietHoursEnabled=True, notificationsEnabled=True)
            self.page.tab("general")
            self.desk.run(["xdotool", "windowsize", "--sync", wid, "560", "640"])
            time.sleep(0.8)
            self.shot(wid, f"general-quiet-{mode}.png")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    base.ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
