#!/usr/bin/python3
"""scripts/demo end to end: without a display it names the xvfb-run form; on a display of its
own (Xvfb with openbox) the launcher's window appears, the demo account server and the demo CDN
answer, and closing the window ends the command with both servers stopped and the demo folder
kept; --next-build then publishes the next build into that folder.

usage: demo_test.py SOURCE_DIR BUILD_DIR
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from xdisplay import Display, Failure, start, wait_until  # noqa: E402

SOURCE = os.path.abspath(sys.argv[1])
BUILD = os.path.abspath(sys.argv[2])
del sys.argv[1:]
DEMO = os.path.join(SOURCE, "scripts", "demo")

# Bounds on waits, only so that a broken demo cannot hang the suite. The demo publishes its first
# build before the window opens, which on two busy cores can take minutes.
HANG_GUARD = 300


class Scratch:
    """A scratch HOME and demo folder, and the environment to run scripts/demo in."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kest-demo-test-")
        self.run_dir = os.path.join(self.dir, "demo-run")
        self.runtime = os.path.join(self.dir, "runtime")
        os.makedirs(self.runtime, mode=0o700)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                            "XDG_DATA_HOME", "XDG_CACHE_HOME")}
        env.update(HOME=self.dir, XDG_RUNTIME_DIR=self.runtime, KEST_DEMO_BUILD=BUILD,
                   KEST_DEMO_RUN=self.run_dir)
        env.update(extra)
        return env

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def http(method, url, body=None):
    """(status, body) of one request."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method,
                                     headers={"content-type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def refuses_connections(url):
    host, port = url.removeprefix("http://").split("/")[0].split(":")
    try:
        socket.create_connection((host, int(port)), timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True


class Demo(unittest.TestCase):
    def test_without_a_display_it_names_the_xvfb_run_form_in_one_line(self):
        scratch = Scratch()
        self.addCleanup(scratch.close)
        done = subprocess.run([DEMO], env=scratch.env(), capture_output=True, text=True,
                              timeout=HANG_GUARD)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
        self.assertIn("xvfb-run -a scripts/demo", done.stderr)
        self.assertFalse(os.path.exists(scratch.run_dir))

    def test_the_window_opens_on_the_running_deployment_and_closing_it_stops_the_servers(self):
        scratch = Scratch()
        self.addCleanup(scratch.close)
        display = Display(scratch.env())
        self.addCleanup(display.close)
        output = tempfile.TemporaryFile()
        # A process group of its own: the script's trap runs only once its foreground launcher
        # has ended, so a failed check ends the launcher and the servers with it.
        demo = start([DEMO], env=display.env, stdin=subprocess.DEVNULL, stdout=output,
                     stderr=subprocess.STDOUT)

        def text():
            output.seek(0)
            return output.read().decode("utf-8", "replace")

        def stop():
            if demo.poll() is None:
                os.killpg(demo.pid, signal.SIGTERM)
                try:
                    demo.wait(timeout=HANG_GUARD)
                except subprocess.TimeoutExpired:
                    os.killpg(demo.pid, signal.SIGKILL)
                    demo.wait()
        self.addCleanup(stop)

        def window():
            if demo.poll() is not None:
                return "ended"
            ids = display.run("xdotool", "search", "--onlyvisible", "--name", "^Orvo$").split()
            return ids[0] if ids else None
        try:
            window_id = wait_until("the launcher's window", window, timeout=HANG_GUARD)
        except Failure as error:
            raise AssertionError(f"{error}\n{display.describe_named('Orvo')}\nthe demo's "
                                 f"output:\n{text()}") from None
        self.assertNotEqual(window_id, "ended", text())

        config_path = os.path.join(scratch.run_dir, "data", "kestrelune-launcher", "config.json")
        with open(config_path) as f:
            config = json.load(f)
        self.assertEqual(config["install_dir"], os.path.join(scratch.run_dir, "install"))

        status, body = http("GET", config["cdn_base"] + "/latest.json")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["build"], "demo-1")
        status, body = http("POST", config["api_url"] + "/v1/register",
                            {"email": "ana@example.org", "password": "correct horse",
                             "username": "ana"})
        self.assertEqual((status, json.loads(body)), (200, {"account": 1}))
        status, body = http("POST", config["api_url"] + "/v1/login",
                            {"ident": "ana", "password": "wrong horse"})
        self.assertEqual((status, json.loads(body)),
                         (401, {"message": "unknown user or wrong password"}))

        display.close_window(window_id)
        self.assertEqual(demo.wait(timeout=HANG_GUARD), 0, text())
        self.assertIn("servers stopped", text())
        self.assertTrue(refuses_connections(config["api_url"]))
        self.assertTrue(refuses_connections(config["cdn_base"]))
        self.assertTrue(os.path.isfile(os.path.join(scratch.run_dir, "accounts.json")))

        # the next build goes into the kept folder
        done = subprocess.run([DEMO, "--next-build"], env=scratch.env(), capture_output=True,
                              text=True, timeout=HANG_GUARD)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(scratch.run_dir, "cdn", "latest.json")) as f:
            self.assertEqual(json.load(f)["build"], "demo-2")


if __name__ == "__main__":
    unittest.main(verbosity=2)
