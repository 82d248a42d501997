#!/usr/bin/python3
"""Starts the real kest-launcher: on a display of its own (Xvfb with openbox), with its own
HOME and runtime folder, and without any display at all.

usage: launcher_test.py KEST_LAUNCHER
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

LAUNCHER = os.path.abspath(sys.argv[1])
del sys.argv[1:]

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "support"))
from xdisplay import HANG_GUARD, Display, Failure, start, stop, wait_until  # noqa: E402


class Home:
    """A scratch HOME with the launcher's settings file, and the environment to start it in."""

    def __init__(self, install_dir=None):
        self.dir = tempfile.mkdtemp(prefix="kest-launcher-test-")
        self.data = os.path.join(self.dir, "data")
        self.runtime = os.path.join(self.dir, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.install_dir = install_dir or os.path.join(self.dir, "install")
        settings = os.path.join(self.data, "kestrelune-launcher")
        os.makedirs(settings)
        with open(os.path.join(settings, "config.json"), "w") as f:
            json.dump({"api_url": "http://127.0.0.1:9/api", "cdn_base": "http://127.0.0.1:9/cdn",
                       "install_dir": self.install_dir}, f)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "KEST_LOG", "KEST_LOG_STYLE",
                            "DBUS_SESSION_BUS_ADDRESS")}
        env.update(HOME=self.dir, XDG_DATA_HOME=self.data, XDG_RUNTIME_DIR=self.runtime,
                   XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                   XDG_CACHE_HOME=os.path.join(self.dir, "cache"))
        env.update(extra)
        return env

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Launcher:
    def __init__(self, env):
        self.stderr = tempfile.TemporaryFile()
        self.process = start([LAUNCHER], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=self.stderr)

    def wait(self):
        try:
            return self.process.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            stop(self.process)
            raise

    def error_text(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def close(self):
        stop(self.process)
        self.stderr.close()


def window_of(display, pid):
    """The id of the launcher's mapped top-level window, once it exists."""
    ids = display.run("xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Orvo$")
    ids = ids.split()
    return ids[0] if ids else None


def icon_sizes(display, window):
    """The sizes of the images in a window's _NET_WM_ICON (width, height, then the pixels)."""
    text = display.run("xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON")
    numbers = [int(n) for n in re.findall(r"\d+", text.partition("=")[2])]
    sizes, at = [], 0
    while at + 2 <= len(numbers):
        width, height = numbers[at], numbers[at + 1]
        sizes.append((width, height))
        at += 2 + width * height
    return sorted(sizes)


class WithoutDisplay(unittest.TestCase):
    def test_a_failed_shell_run_is_fatal_with_exit_code_101(self):
        home = Home()
        self.addCleanup(home.close)
        launcher = Launcher(home.env())
        self.addCleanup(launcher.close)
        self.assertEqual(launcher.wait(), 101)
        self.assertRegex(launcher.error_text(),
                         r"(?m)^fatal error in thread 'main' at \S+:\d+: error while running the "
                         r"application: .+\n\Z")


class OnADisplay(unittest.TestCase):
    def start(self, home, **env):
        display = Display(home.env())
        self.addCleanup(display.close)
        launcher = Launcher(display.env | env)
        self.addCleanup(launcher.close)
        try:
            window = wait_until("the launcher's window",
                                lambda: launcher.process.poll() is None
                                and window_of(display, launcher.process.pid)
                                or (launcher.process.poll() is not None and "ended"))
        except Failure as error:
            self.fail(f"{error}\n{display.describe_named('Orvo')}\n{launcher.error_text()}")
        self.assertNotEqual(window, "ended", launcher.error_text())
        return display, launcher, window

    def test_opens_its_window_with_its_icon_and_ends_with_0_when_closed(self):
        home = Home()
        self.addCleanup(home.close)
        display, launcher, window = self.start(home)
        # the window carries the application icon in the three sizes of its images
        self.assertEqual(icon_sizes(display, window), [(32, 32), (128, 128), (256, 256)],
                         display.describe(window))
        display.close_window(window)
        self.assertEqual(launcher.wait(), 0, launcher.error_text())
        self.assertEqual(launcher.error_text(), "")
        # start-up opened its log in the install folder
        self.assertTrue(os.path.isfile(os.path.join(home.install_dir, "logs", "launcher.log")))

    def test_an_install_folder_that_cannot_be_created_leaves_logging_on_standard_error(self):
        home = Home()
        self.addCleanup(home.close)
        blocker = os.path.join(home.dir, "a-file")
        with open(blocker, "w") as f:
            f.write("not a folder")
        broken = Home(install_dir=os.path.join(blocker, "install"))
        self.addCleanup(broken.close)
        display, launcher, window = self.start(broken)
        display.close_window(window)
        self.assertEqual(launcher.wait(), 0, launcher.error_text())
        text = launcher.error_text()
        self.assertRegex(text, r"\Acould not open the launcher log: io: .+\n")
        # what follows are the log records, now on standard error
        rest = text.split("\n", 1)[1]
        self.assertRegex(rest, r"\A(\[[^\]]+ (INFO|WARN|ERROR) [^\]]+\] .*\n( {4}.*\n)*)*\Z")


if __name__ == "__main__":
    unittest.main(verbosity=2)
