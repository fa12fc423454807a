#!/usr/bin/env python3
"""The deploy dialog's container and SSH choices in the real program, driven through
WebKitWebDriver with the harness of settings_panels_test.py, and the recording docker stand-in
(tests/deploy/standins/docker) first on the program's PATH: what the dialog lists and chooses,
what it deploys, and the exact docker commands that came of it.
    settings_deploy_test.py --exe PATH/zentrill [unittest arguments]"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import settings_page_test as base  # noqa: E402
import settings_panels_test as panels  # noqa: E402
from settings_page_test import ELEMENT, d  # noqa: E402

STANDIN = os.path.join(HERE, "..", "deploy", "standins", "docker")
SSHHOST = os.path.join(HERE, "..", "deploy", "harness", "sshhost.sh")
USERS = "echo root; ls /home/ 2>/dev/null"
ENTER = "\ue007"


class StandinHarness(panels.PanelsHarness):
    """The panels' fixture with the docker stand-in first on the program's PATH, and the helpers
    of the deploy form."""

    @classmethod
    def program_env(cls):
        cls.bin = os.path.join(cls.desk.dir, "bin")
        os.makedirs(cls.bin, exist_ok=True)
        shutil.copy(STANDIN, os.path.join(cls.bin, "docker"))
        # Staging folders of a deployment cut short go with the scratch folder.
        tmp = os.path.join(cls.desk.dir, "tmp")
        os.makedirs(tmp, exist_ok=True)
        return {"PATH": cls.bin + ":" + cls.desk.env["PATH"], "TMPDIR": tmp}

    def setUp(self):
        super().setUp()
        self.docker([])

    def tearDown(self):
        p = self.page
        # Whatever a test left open, the next one starts from the window.
        if p.find_all('[role="dialog"]'):
            self.outside_click()
            p.until(lambda: not p.find_all('[role="dialog"]'), "dialog left open")

    # --- the stand-in ---
    def docker(self, containers, rules=(), gateway="172.17.0.1", network="172.17.0.1/16"):
        """The containers `docker ps` lists and the answers that differ from a plain container's;
        forgets what was recorded."""
        with open(os.path.join(self.bin, "state.json"), "w") as f:
            json.dump({"containers": containers, "gateway": gateway, "network": network}, f)
        with open(os.path.join(self.bin, "rules.json"), "w") as f:
            json.dump(list(rules), f)
        for name in ("docker-record.jsonl", "release"):
            if os.path.exists(os.path.join(self.bin, name)):
                os.remove(os.path.join(self.bin, name))

    def watch_answers(self):
        """From here on the page notes each operation whose answer has reached it ({op, args} in
        window.answered). The note comes first in the turn that hands the answer to the page, so a
        later script of the test sees whatever the page made of it."""
        self.page.js("const h = window.webkit.messageHandlers.zentrill;"
                     "if (!Object.prototype.hasOwnProperty.call(h, 'postMessage')) {"
                     "  const post = h.postMessage.bind(h);"
                     "  h.postMessage = (m) => {"
                     "    const answer = post(m), note = () => window.answered.push(m);"
                     "    answer.then(note, note);"
                     "    return answer;"
                     "  };"
                     "}"
                     "window.answered = [];")
        self.addCleanup(self.page.js, "delete window.webkit.messageHandlers.zentrill.postMessage;")

    def answered(self, op, *args):
        return self.page.js("return window.answered.some((m) => m.op === arguments[0] &&"
                            "  JSON.stringify(m.args) === JSON.stringify(arguments[1]));", op, list(args))

    def calls(self):
        try:
            with open(os.path.join(self.bin, "docker-record.jsonl")) as f:
                return [json.loads(line)["args"] for line in f]
        except FileNotFoundError:
            return []

    # --- the form ---
    def options(self, name):
        """The texts of a drop-down's entries, None when it is not shown (one script, so that a
        redraw cannot come between finding and reading)."""
        return self.page.js("const s = document.querySelector(`select[name='${arguments[0]}']`);"
                            "return s ? [...s.options].map((o) => o.textContent) : null;", name)

    def chosen(self, name):
        return self.page.js("return document.querySelector(`select[name='${arguments[0]}']`).value;", name)

    def choose(self, name, value):
        self.set_value(self.page.find(f'select[name="{name}"]'), value)

    def refresh_containers(self):
        self.page.click(self.page.find('[data-row="Container"] [title="Refresh"]'))

    def can_deploy(self):
        return self.page.prop(self.deploy_button(), "disabled") is False

    def log_lines(self):
        return [self.page.text(e) for e in self.page.find_all(".log-line")]

    def status(self):
        return self.page.text(self.page.find(".deploy-status"))


class DeployDialogTest(StandinHarness):
    def test_a_containers_and_their_users_as_listed(self):
        p = self.page
        self.docker(["web", "db", "cache"], [
            {"contains": f"exec web bash -c {USERS}", "out": "root\nnode\n"},
            # A container whose users cannot be listed.
            {"contains": f"exec db bash -c {USERS}", "out": "", "status": 1},
            {"contains": f"exec cache bash -c {USERS}", "out": "root\nops\n"},
        ])
        self.open_deploy()
        p.click(p.find('input[name="docker"]'))
        p.until(lambda: self.options("container") == ["web", "db", "cache"], f"containers {self.options('container')}")
        # The first container and its first user are chosen.
        self.assertEqual(self.chosen("container"), "web")
        p.until(lambda: self.options("containerUser") == ["root", "node"], f"users {self.options('containerUser')}")
        self.assertEqual(self.chosen("containerUser"), "root")
        self.assertTrue(self.can_deploy())
        self.assertEqual(self.calls(), [["ps", "--format", "{{.Names}}"], ["exec", "web", "bash", "-c", USERS]])

        # Users of the container chosen; when they cannot be listed, root is offered and chosen.
        self.choose("container", "db")
        p.until(lambda: self.options("containerUser") == ["root"], f"users {self.options('containerUser')}")
        self.assertEqual(self.chosen("containerUser"), "root")
        self.assertTrue(self.can_deploy())
        self.assertEqual(self.calls()[-1], ["exec", "db", "bash", "-c", USERS])

        # Refreshing keeps a choice that is still listed, without asking for its users again.
        before = len(self.calls())
        self.refresh_containers()
        p.until(lambda: len(self.calls()) == before + 1, "containers not listed again")
        time.sleep(0.5)
        self.assertEqual(self.calls()[before:], [["ps", "--format", "{{.Names}}"]])
        self.assertEqual(self.chosen("container"), "db")

        # One that went away gives way to the first listed, with its users.
        self.docker(["cache", "web"], [{"contains": f"exec cache bash -c {USERS}", "out": "root\nops\n"}])
        self.refresh_containers()
        p.until(lambda: self.options("containerUser") == ["root", "ops"], f"users {self.options('containerUser')}")
        self.assertEqual((self.options("container"), self.chosen("container")), (["cache", "web"], "cache"))
        self.assertEqual(self.calls(), [["ps", "--format", "{{.Names}}"], ["exec", "cache", "bash", "-c", USERS]])

        # None left: nothing is chosen any more, so nothing can be deployed.
        self.docker([])
        self.refresh_containers()
        p.until(lambda: self.options("container") == ["Select..."], f"containers {self.options('container')}")
        time.sleep(0.3)
        self.assertIsNone(self.options("containerUser"))
        self.assertFalse(self.can_deploy(), "Deploy enabled for a container no longer listed")

    def test_b_no_containers_or_no_listing_leaves_deploy_disabled(self):
        p = self.page
        for name, containers, rules in [
            ("none running", [], []),
            ("daemon not reachable", ["web"], [{"contains": "ps --format", "out": "", "status": 1}]),
        ]:
            with self.subTest(name):
                self.docker(containers, rules)
                self.open_deploy()
                p.click(p.find('input[name="docker"]'))
                p.until(lambda: self.calls() == [["ps", "--format", "{{.Names}}"]], f"calls {self.calls()}")
                time.sleep(0.5)
                self.assertEqual(self.options("container"), ["Select..."])
                self.assertEqual(p.prop(p.find('select[name="container"]'), "offsetWidth"), 160)
                self.assertIsNone(self.options("containerUser"))
                self.assertFalse(self.can_deploy())
                # A failed listing shows nothing beyond the empty list.
                form = p.text(p.find('[aria-label="Deploy Hooks"]'))
                self.assertNotIn("rror", form)
                p.click(p.button("Cancel"))
                p.until(lambda: not p.find_all('[role="dialog"]'))

    def test_c_switching_host_lists_the_containers_of_that_host(self):
        p = self.page
        self.docker(["web"], [{"contains": f"exec web bash -c {USERS}", "out": "root\n"}])
        self.open_deploy()
        p.click(p.find('input[name="docker"]'))
        p.until(lambda: self.options("containerUser") == ["root"])
        # Remote SSH with no address yet: this machine's containers, listed afresh.
        p.click(p.find('input[value="ssh"]'))
        p.until(lambda: self.calls().count(["ps", "--format", "{{.Names}}"]) == 2, f"calls {self.calls()}")
        p.until(lambda: self.options("containerUser") == ["root"])
        self.assertEqual(self.chosen("container"), "web")
        self.assertFalse(self.can_deploy(), "Deploy enabled without an address")
        # Enter in the address lists the host's containers instead (nothing answers SSH here), and
        # this machine's container is no longer offered for that host.
        before = len(self.calls())
        p.type(p.find('input[name="address"]'), "me@127.0.0.1" + ENTER)
        p.until(lambda: self.options("container") == ["Select..."], f"containers {self.options('container')}")
        time.sleep(0.3)
        self.assertEqual(len(self.calls()), before, "the host's containers were asked of the local docker")
        self.assertFalse(p.find_all(".deploy-heading"), "Enter deployed")
        self.assertFalse(self.can_deploy(), "Deploy enabled for a container not on that host")

    def test_d_ssh_address_is_data_not_an_option(self):
        p = self.page
        planted = os.path.join(self.desk.dir, "planted")
        hostile = f"-oProxyCommand=touch {planted}"
        self.open_deploy()
        p.click(p.find('input[value="ssh"]'))
        address = p.find('input[name="address"]')
        # Listing containers of such a "host" finds none...
        p.click(p.find('input[name="docker"]'))
        p.type(address, hostile + ENTER)
        p.until(lambda: self.options("container") == ["Select..."])
        self.assertFalse(self.can_deploy())
        # ...and deploying to it fails with the reason, running nothing.
        p.click(p.find('input[name="docker"]'))
        p.until(self.can_deploy, "Deploy disabled with an address")
        p.click(self.deploy_button())
        p.until(lambda: "Deployment failed" in self.status(), f"no failure: {self.status()!r}", 30)
        self.assertEqual(p.text(p.find(".deploy-heading")), f"Deploying to {hostile}")
        self.assertEqual(self.log_lines(), [f'ERROR: invalid host: "{hostile}"'])
        self.assertTrue(p.find_all(".log-line.danger-text"))
        self.assertFalse(os.path.exists(planted), "the address ran as an ssh option")

    def hold_installer(self, container, user_lines="root\nnode\n", installer=None):
        """Rules for a deployment into `container` whose installer waits for release()."""
        gate = os.path.join(self.bin, "release")
        run = {"contains": f"ZENTRILL_NO_TUNNEL_HINT=1 {container} node", "wait": gate}
        run.update(installer or {})
        return [{"contains": f"exec {container} bash -c {USERS}", "out": user_lines},
                # The container reaches this machine's server on loopback.
                {"contains": "getent hosts", "out": "127.0.0.1\n"}, run]

    def held_form(self, installer=None):
        """The form filled for the container "web", whose installer will wait for release()."""
        p = self.page
        self.docker(["web", "db"], self.hold_installer("web", installer=installer))
        self.open_deploy()
        p.click(p.find('input[name="docker"]'))
        p.until(lambda: self.options("containerUser") == ["root", "node"])

    def deploy_until_held(self):
        self.page.click(self.deploy_button())
        self.page.until(lambda: "Running installer..." in self.log_lines(), f"lines {self.log_lines()}", 30)

    def release(self):
        open(os.path.join(self.bin, "release"), "w").close()

    def test_e_docker_deployment_streams_its_lines_to_success(self):
        p = self.page
        self.use_config(notificationsEnabled=True, authToken="")
        port = self.server_port()
        self.docker(["web", "db"], self.hold_installer("web"))
        self.open_deploy()
        p.click(p.find('input[name="docker"]'))
        p.until(lambda: self.options("containerUser") == ["root", "node"])
        self.choose("containerUser", "node")
        p.until(lambda: self.chosen("containerUser") == "node")
        p.click(self.deploy_button())

        # The lines come in as the deployment goes, with the installer still held.
        head = ["Deploying to container web as node...", "Extracting hook files...", "Detecting host IP...",
                "Host IP from container: 127.0.0.1", "Auto-whitelisting Docker subnet: 172.17.0.0/16",
                "Creating directory in container...", "Copying files...", "Running installer..."]
        p.until(lambda: self.log_lines() == head, f"lines {self.log_lines()}", 30)
        self.assertEqual(p.text(p.find(".deploy-heading")), "Deploying to container web")
        self.assertTrue(self.status().startswith("Deploying..."), self.status())
        self.assertTrue(p.find_all(".deploy-status .spinner"))
        self.assertIs(p.prop(p.button("Close"), "disabled"), True)
        self.assertIs(p.prop(p.find('[aria-label="Deploy Hooks"] .dialog-header button'), "disabled"), True)
        self.assertFalse(p.by_text("button", "Cancel"))
        self.assertEqual(p.prop(p.find(".deploy-log"), "offsetHeight"), 200)
        # The log can be selected for copying.
        self.assertNotEqual(p.js("return getComputedStyle(arguments[0]).userSelect",
                                 {ELEMENT: p.find(".deploy-log")}), "none")
        # The whitelist took the container's network while the deployment runs.
        p.until(lambda: "172.17.0.0/16" in self.stored()["whitelistIPs"], "network not whitelisted")

        self.release()
        p.until(lambda: "Deployment succeeded" in self.status(), f"no success: {self.status()!r}", 30)
        lines = self.log_lines()
        # The installer's own output sits between its step and the cleaning up.
        self.assertEqual(lines[:len(head)], head)
        tail = ["Cleaning up...", "Writing config...", "Sending test notification...", "Done!"]
        self.assertEqual(lines[-4:], tail)
        self.assertGreater(len(lines), len(head) + len(tail), "installer output not shown")
        self.assertIn("\u2713", self.status())
        self.assertFalse(p.find_all(".log-line.danger-text"), lines)
        self.assertEqual(p.text(p.find(".deploy-heading")), "Deploying to container web")
        self.assertIs(p.prop(p.button("Close"), "disabled"), False)

        # The chosen container and user reached docker as they were chosen, one argument each.
        calls = self.calls()
        install = [c for c in calls if c[-1].endswith("/install.js") and c[0] == "exec"]
        self.assertEqual(len(install), 1, calls)
        self.assertEqual(install[0][:8], ["exec", "-u", "node", "-e", f"ZENTRILL_PORT={port}", "-e",
                                          "ZENTRILL_NO_TUNNEL_HINT=1", "web"])
        self.assertFalse([c for c in calls if "db" in c], "the other container was touched")
        as_user = [c for c in calls if c[0] == "exec" and "-u" in c]
        self.assertTrue(all(c[c.index("-u") + 1] == "node" for c in as_user), as_user)
        # The container's user got the client configuration, and its test event reached the server.
        token = self.stored()["authToken"]
        self.assertTrue(token)
        with open(os.path.join(self.bin, "home", "node", ".zentrill.config")) as f:
            self.assertEqual(f.read(), f"PORT={port}\nADDRESS=127.0.0.1\nTOKEN={token}\n")
        self.assertTrue(d.wait_for(lambda: "Hooks installed on local [web]" in self.dunst_history(), 10),
                        "test notification not shown")

    def test_f_failing_docker_deployment_marks_its_error(self):
        p = self.page
        self.held_form({"out": "cannot write settings.json\n", "status": 1})
        self.deploy_until_held()
        self.release()
        p.until(lambda: "Deployment failed" in self.status(), f"no failure: {self.status()!r}", 30)
        lines = self.log_lines()
        self.assertEqual(lines[-1], "ERROR: installer failed: exit status 1: cannot write settings.json")
        errors = p.find_all(".log-line.danger-text")
        self.assertEqual([p.text(e) for e in errors], [lines[-1]])
        self.assertEqual(p.js("return getComputedStyle(arguments[0]).color", {ELEMENT: errors[0]}), "rgb(255, 59, 48)")
        status = p.find(".deploy-status .danger-text")
        self.assertEqual(p.text(status), "\u2717")
        self.assertIn("Deployment failed", self.status())
        self.assertEqual(p.text(p.find(".deploy-heading")), "Deploying to container web")
        self.assertFalse(p.by_text("button", "Troubleshooting Guide"))
        self.assertIs(p.prop(p.button("Close"), "disabled"), False)

    def test_f2_a_target_that_cannot_reach_the_server_fails_with_the_reason(self):
        # The real hook in the stand-in's container posts to the address found there; what the
        # server (or nobody) answers is the deployment's end.
        p = self.page
        gate = os.path.join(self.bin, "release")
        cases = [
            # The server listens on 127.0.0.1 only (localhostOnly): nothing at 127.0.0.2.
            ("port closed", "127.0.0.2", False,
             f"ERROR: test notification failed: connection refused by 127.0.0.2:{self.server_port()}"),
            # The token changes after the client configuration was written: the hook's is refused.
            ("wrong token", "127.0.0.1", True,
             "ERROR: test notification failed: server answered 401 (ZENTRILL_TOKEN does not match)"),
        ]
        for name, address, change_token, want in cases:
            with self.subTest(name):
                self.use_config(authToken="first-token")
                rules = [{"contains": f"exec web bash -c {USERS}", "out": "root\n"},
                         {"contains": "getent hosts", "out": address + "\n"}]
                if change_token:
                    rules.append({"contains": "notify-remote.js installed", "wait": gate})
                self.docker(["web"], rules)
                self.open_deploy()
                p.click(p.find('input[name="docker"]'))
                p.until(lambda: self.options("containerUser") == ["root"], f"users {self.options('containerUser')}")
                p.click(self.deploy_button())
                if change_token:
                    p.until(lambda: "Sending test notification..." in self.log_lines(), f"lines {self.log_lines()}", 30)
                    self.use_config(authToken="second-token")
                    self.release()
                p.until(lambda: "Deployment failed" in self.status() or "succeeded" in self.status(),
                        f"deployment did not end: {self.log_lines()}", 30)
                lines = self.log_lines()
                self.assertIn("Deployment failed", self.status(), lines)
                self.assertEqual(lines[-2:], ["Sending test notification...", want])
                self.assertEqual([p.text(e) for e in p.find_all(".log-line.danger-text")], [want])
                self.assertIs(p.prop(p.button("Close"), "disabled"), False)
                self.outside_click()
                p.until(lambda: not p.find_all('[role="dialog"]'), "dialog left open")

    def test_g_closed_while_deploying_the_window_goes_on_and_the_events_follow(self):
        p = self.page
        self.held_form()
        self.deploy_until_held()
        # A click outside closes the dialog even now; the window works on.
        self.outside_click()
        p.until(lambda: not p.find_all('[role="dialog"]'), "outside click did not close the dialog")
        p.tab("about")
        p.tab("general")
        # Opened again, it starts with a fresh form...
        self.open_deploy()
        self.assertIs(p.prop(p.find('input[value="local"]'), "checked"), True)
        self.assertIs(p.prop(p.find('input[name="docker"]'), "checked"), False)
        self.assertFalse(p.find_all(".deploy-heading"))
        # ...until the deployment's next lines switch it to their log, under the target deployed.
        self.release()
        p.until(lambda: p.find_all(".deploy-heading"), "later events did not show the log")
        self.assertEqual(p.text(p.find(".deploy-heading")), "Deploying to container web")
        p.until(lambda: "Deployment succeeded" in self.status(), f"no success: {self.status()!r}", 30)
        self.assertEqual(self.log_lines()[-1], "Done!")
        self.assertNotIn("Running installer...", self.log_lines(), "lines from before the opening shown")

    def test_h_users_still_loading_and_an_answer_for_a_container_left(self):
        p = self.page
        gate = os.path.join(self.bin, "release")
        self.docker(["web", "db"], [{"contains": f"exec web bash -c {USERS}", "wait": gate, "out": "root\nweb-user\n"},
                                    {"contains": f"exec db bash -c {USERS}", "out": "root\ndb-user\n"}])
        self.open_deploy()
        self.watch_answers()
        p.click(p.find('input[name="docker"]'))
        p.until(lambda: self.options("containerUser") == ["Loading..."], f"users {self.options('containerUser')}")
        self.assertEqual(p.prop(p.find('select[name="containerUser"]'), "offsetWidth"), 120)
        self.assertFalse(self.can_deploy(), "Deploy enabled before a user is chosen")
        # Another container chosen meanwhile: its users count, the late answer for web does not.
        self.choose("container", "db")
        p.until(lambda: self.options("containerUser") == ["root", "db-user"], f"users {self.options('containerUser')}")
        self.assertFalse(self.answered("ListUsers", "", "web"), "web's users answered before the release")
        self.release()
        p.until(lambda: self.answered("ListUsers", "", "web"), "the late answer for web never reached the page", 30)
        self.assertEqual(self.calls(), [["ps", "--format", "{{.Names}}"], ["exec", "web", "bash", "-c", USERS],
                                        ["exec", "db", "bash", "-c", USERS]])
        self.assertEqual((self.chosen("container"), self.options("containerUser")), ("db", ["root", "db-user"]))
        self.assertTrue(self.can_deploy())

    def test_z_screenshots_light_and_dark(self):
        folder = os.environ.get("ZT_SHOTS")
        if not folder:
            self.skipTest("ZT_SHOTS not set")
        for mode, wid in self.themes():
            p = self.page
            self.use_config()
            self.held_form({"out": "cannot write settings.json\n", "status": 1})
            time.sleep(0.3)
            self.shot(wid, f"deploy-docker-form-{mode}.png")
            self.deploy_until_held()
            self.shot(wid, f"deploy-docker-running-{mode}.png")
            self.release()
            p.until(lambda: "Deployment failed" in self.status(), "no failure", 30)
            time.sleep(0.3)
            self.shot(wid, f"deploy-docker-failed-{mode}.png")
            p.click(p.button("Close"))


class RemoteDeployTest(StandinHarness):
    """A container on a second host reached over ssh (sshd in a network namespace with the
    stand-in as its user's docker; needs root), listed, chosen and deployed to through the window."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root for the network namespace")
        cls.host_dir = tempfile.mkdtemp(prefix="zentrill-test-sshhost-")
        out = subprocess.run(["bash", SSHHOST, "start", cls.host_dir], capture_output=True, text=True)
        if out.returncode != 0:
            cls.stop_host()
            raise RuntimeError(f"ssh host did not start: {out.stderr}")
        cls.host = dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)
        try:
            super().setUpClass()
        except BaseException:
            cls.stop_host()
            raise
        ssh = os.path.join(cls.home, ".ssh")
        os.makedirs(ssh, mode=0o700, exist_ok=True)
        ip = cls.host["SSH_HOST_IP"]
        with open(os.path.join(cls.host_dir, "hostkey.pub")) as f, open(os.path.join(ssh, "known_hosts"), "w") as k:
            k.write(f"[{ip}]:2222 {f.read()}")
        with open(os.path.join(ssh, "config"), "w") as f:
            f.write(f"Host zthost\n    HostName {ip}\n    Port 2222\n    User {cls.host['SSH_USER']}\n"
                    f"    IdentityFile {cls.host['SSH_KEY']}\n    IdentitiesOnly yes\n    ConnectTimeout 5\n")
        os.chmod(os.path.join(ssh, "config"), 0o600)
        cls.local_bin, cls.bin = cls.bin, os.path.join(cls.host["SSH_HOME"], "bin")
        shutil.copy(STANDIN, os.path.join(cls.bin, "docker"))

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.stop_host()

    @classmethod
    def stop_host(cls):
        subprocess.run(["bash", SSHHOST, "stop", cls.host_dir], capture_output=True)
        shutil.rmtree(cls.host_dir, ignore_errors=True)

    @classmethod
    def program(cls):
        # ssh reads its configuration from the account's home in the password database, not from
        # $HOME: the program gets the scratch home bound over that one, in a mount namespace of its own.
        wrapper = os.path.join(cls.desk.dir, "in-home.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec unshare --mount --propagation private sh -c "
                    "'mount --bind \"$HOME\" \"$(getent passwd \"$(id -u)\" | cut -d: -f6)\" && exec \"$0\"' "
                    f"'{base.ARGS.exe}'\n")
        os.chmod(wrapper, 0o755)
        return wrapper

    def docker(self, containers, rules=(), gateway=None, network=None):
        ip = self.host["SSH_HOST_IP"]
        # The container's gateway is the host's own address, where the extra forward listens.
        super().docker(containers, rules, gateway or ip, network or ip + "/24")
        subprocess.run(["chown", "-R", self.host["SSH_USER"] + ":", self.bin], check=True)

    def test_a_container_on_a_remote_host_listed_and_deployed_to(self):
        p = self.page
        self.use_config(notificationsEnabled=True)
        self.docker(["web", "db"], [{"contains": f"exec web bash -c {USERS}", "out": "root\nnode\n"}])
        self.open_deploy()
        p.click(p.find('input[value="ssh"]'))
        p.type(p.find('input[name="address"]'), "zthost")
        p.click(p.find('input[name="docker"]'))
        p.until(lambda: self.options("containerUser") == ["root", "node"], f"users {self.options('containerUser')}", 30)
        self.assertEqual((self.options("container"), self.chosen("container")), (["web", "db"], "web"))
        self.assertEqual(self.calls(), [["ps", "--format", "{{.Names}}"], ["exec", "web", "bash", "-c", USERS]])
        self.choose("containerUser", "node")
        p.until(lambda: self.chosen("containerUser") == "node")
        p.click(self.deploy_button())
        self.assertEqual(p.text(p.find(".deploy-heading")), "Deploying to container web on zthost")
        p.until(lambda: "Deployment succeeded" in self.status() or "failed" in self.status(),
                f"deployment did not end: {self.log_lines()}", 60)
        lines = self.log_lines()
        self.assertIn("Deployment succeeded", self.status(), lines)
        self.assertEqual(lines[0], "Deploying to container web on zthost as node...")
        self.assertIn("Connecting to zthost...", lines)
        self.assertEqual(lines[-1], "Done!")
        self.assertEqual(p.text(p.find(".deploy-heading")), "Deploying to container web on zthost")
        install = [c for c in self.calls() if c[0] == "exec" and c[-1].endswith("/install.js")]
        self.assertEqual(len(install), 1, self.calls())
        self.assertEqual(install[0][:6], ["exec", "-u", "node", "-e", f"ZENTRILL_PORT={self.server_port()}", "web"])
        # The test event came back from the "container" through the tunnel to this program.
        self.assertTrue(d.wait_for(lambda: "Hooks installed on zthost [web]" in self.dunst_history(), 15),
                        "test notification not shown")
        self.assertFalse(os.path.exists(os.path.join(self.local_bin, "docker-record.jsonl")),
                         "this machine's docker was asked")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    base.ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
