#!/usr/bin/env python3
"""Window tests of the shell: a real window under Xvfb and openbox, driven through
WebKitWebDriver (W3C WebDriver over HTTP) and checked with xdotool, xwininfo and xprop.

    window_test.py <shell_window_app>

The program is started on a display of its own with its own HOME and XDG_RUNTIME_DIR; the
checks run in order against the one window and end by closing it, which must end the program
with exit code 0. Every wait is bounded by HANG_GUARD, which only keeps a broken run from
hanging; nothing here asserts how long anything takes.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "support"))
from xdisplay import HANG_GUARD, Display, Failure, WebDriver, check, stop, wait_until  # noqa: E402

TITLE = "Shell Window Test"
WIDTH, HEIGHT = 760, 560
MIN_WIDTH, MIN_HEIGHT = 640, 480
SCREEN = (1600, 1200)


class Session:
    """The test's processes and environment; everything started here is ended here."""

    def __init__(self, program):
        self.program = program
        self.root = tempfile.mkdtemp(prefix="kest-shell-window-")
        self.processes = []
        self.env = dict(os.environ)
        runtime = os.path.join(self.root, "runtime")
        os.mkdir(runtime, 0o700)
        self.env.update(HOME=self.root, XDG_RUNTIME_DIR=runtime)
        for key in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND"):
            self.env.pop(key, None)
        self.display = None
        self.driver = None
        self.app = None

    def spawn(self, args, env, log):
        process = subprocess.Popen(args if isinstance(args, list) else [args], env=env,
                                   stdout=open(os.path.join(self.root, log), "wb"),
                                   stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def start_display(self):
        self.display = Display(self.env, SCREEN,
                               log=open(os.path.join(self.root, "xvfb.log"), "wb"))
        self.env = self.display.env

    def start_app(self):
        self.driver = WebDriver(self.spawn, self.program, self.env)
        self.app = self.driver.app

    @property
    def session_url(self):
        return self.driver.session_url

    def request(self, method, url, body=None):
        return self.driver.request(method, url, body)

    def script(self, body, *args):
        return self.driver.script(body, *args)

    def call(self, expression, *args):
        return self.driver.call(expression, *args)

    def x(self, args, check_rc=True):
        return self.display.run(*args, check_rc=check_rc)

    def close(self):
        for process in reversed(self.processes):
            stop(process)
        if self.display:
            self.display.close()

    def dump_logs(self):
        for name in sorted(os.listdir(self.root)):
            path = os.path.join(self.root, name)
            if name.endswith(".log"):
                with open(path, "rb") as f:
                    text = f.read().decode(errors="replace").strip()
                if text:
                    print(f"--- {name} ---\n{text[-4000:]}")


# ---------------------------------------------------------------------------------------------
# What the X server and the window manager say about the window


def window_id(s):
    ids = s.x(["xdotool", "search", "--name", f"^{TITLE}$"], check_rc=False).split()
    return ids[0] if ids else None


def geometry(s, wid):
    info = s.x(["xwininfo", "-id", wid])
    field = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))
    return {"x": field("Absolute upper-left X"), "y": field("Absolute upper-left Y"),
            "width": field("Width"), "height": field("Height"),
            "viewable": "IsViewable" in info}


def net_wm_state(s, wid):
    return s.x(["xprop", "-id", wid, "_NET_WM_STATE"])


def maximized(s, wid):
    state = net_wm_state(s, wid)
    return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state


def element_center(s, wid, element_id):
    """Screen coordinates of the middle of a page element."""
    rect = s.script("const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                    "return [r.left + r.width / 2, r.top + r.height / 2];", element_id)
    g = geometry(s, wid)
    return g["x"] + int(rect[0]), g["y"] + int(rect[1])


def pointer(s, *actions):
    s.x(["xdotool", *actions])


def press_and_pull(s, wid, start, offset, changed):
    """Presses the primary button at start, moves past the drag threshold and then keeps
    pulling towards start + offset until changed(geometry) holds; releases the button."""
    x, y = start
    pointer(s, "mousemove", x, y, "mousedown", 1)
    try:
        pointer(s, "mousemove", x + 3, y + 2)
        pointer(s, "mousemove", x + 8, y + 6)
        step = [0]

        def pulled():
            # Alternating by one pixel keeps motion coming while the window manager takes over.
            step[0] ^= 1
            pointer(s, "mousemove", x + offset[0] + step[0], y + offset[1])
            return changed(geometry(s, wid))

        return wait_until("the window to follow the pointer", pulled, interval=0.1)
    finally:
        pointer(s, "mouseup", 1)


def restore_size(s, wid):
    s.x(["xdotool", "windowsize", wid, WIDTH, HEIGHT])
    wait_until("the window to take its size again",
               lambda: (lambda g: (g["width"], g["height"]) == (WIDTH, HEIGHT))(geometry(s, wid)))


# ---------------------------------------------------------------------------------------------
# The checks, in the order they run


def opens_frameless_at_its_size(s, wid):
    g = geometry(s, wid)
    check((g["width"], g["height"]) == (WIDTH, HEIGHT), f"opened at {g}")
    check(g["viewable"], "the window is not viewable")
    frame = s.x(["xprop", "-id", wid, "_NET_FRAME_EXTENTS"])
    check(re.search(r"= 0, 0, 0, 0", frame), f"the window manager drew a frame: {frame}")
    motif = s.x(["xprop", "-id", wid, "_MOTIF_WM_HINTS"])
    fields = [int(v, 16) for v in re.findall(r"0x[0-9a-f]+", motif)]
    check(len(fields) >= 3 and fields[0] & 2 and fields[2] == 0, f"decorations asked: {motif}")
    hints = s.x(["xprop", "-id", wid, "WM_NORMAL_HINTS"])
    check(f"minimum size: {MIN_WIDTH} by {MIN_HEIGHT}" in hints, f"size hints: {hints}")


def serves_the_page_from_the_table(s, wid):
    # The status text is written by a module script: it ran only if it was served as JavaScript.
    wait_until("the page's module script to run",
               lambda: s.script("const e = document.getElementById('status');"
                                "return e !== null && e.textContent === 'ready'"))
    check(s.script("return [location.href, document.contentType]") ==
          ["kest://app/index.html", "text/html"], "the page is not the table's index.html")
    fetched = s.call("Promise.all([fetch('/assets/app.js'), fetch('/assets/style.css'),"
                     " fetch('/missing.js'), fetch('/index.html?x=1')])"
                     ".then((rs) => rs.map((r) => [r.status, r.headers.get('content-type')]))")
    check(fetched == ["ok", [[200, "text/javascript"], [200, "text/css"], [404, "text/plain"],
                             [200, "text/html"]]], f"fetches: {fetched}")


def a_command_resolves_with_its_json(s, wid):
    reply = s.call("window.__KEST__.invoke('echo', {a: [1, 'two', null], b: {c: true}})")
    check(reply == ["ok", {"args": {"a": [1, "two", None], "b": {"c": True}}, "window": "main"}],
          f"echo: {reply}")
    missing = s.call("window.__KEST__.invoke('no_such_command', {})")
    check(missing == ["err", "string", "command no_such_command not found"], f"unknown: {missing}")


def a_refused_shell_command_rejects_and_the_window_stays(s, wid):
    reply = s.call("window.__KEST__.invoke('shell:window|hide')")
    check(reply == ["err", "string", "shell command shell:window|hide is not allowed in window main"],
          f"hide: {reply}")
    time.sleep(0.3)  # give a wrongly granted hide the time to show
    check(geometry(s, wid)["viewable"], "the window was hidden")


def an_event_from_a_worker_reaches_the_listener(s, wid):
    got = s.call("new Promise((resolve) => {"
                 "  const seen = [];"
                 "  window.__KEST__.listen('tick', (p) => {"
                 "    seen.push(p); if (seen.length === 3) resolve(seen);"
                 "  }).then(() => window.__KEST__.invoke('emit_from_worker',"
                 "                                      {event: 'tick', count: 3}));"
                 "})")
    check(got == ["ok", [{"n": 0}, {"n": 1}, {"n": 2}]], f"events: {got}")
    # After unsubscribing, the handler hears nothing more.
    quiet = s.call("window.__KEST__.listen('tock', () => { window.__heard = true; })"
                   ".then((stop) => stop())"
                   ".then(() => window.__KEST__.invoke('emit_from_worker',"
                   "                                  {event: 'tock', count: 1}))"
                   ".then(() => new Promise((r) => setTimeout(r, 300)))"
                   ".then(() => window.__heard === true)")
    check(quiet == ["ok", False], f"after unlisten: {quiet}")


def navigation_and_new_windows_stay_inside(s, wid):
    check(s.script("return String(window.open('kest://app/index.html'))") == "null",
          "window.open opened something")
    s.script("location.href = 'https://example.com/'; return null")
    time.sleep(0.5)
    check(s.request("GET", s.session_url + "/url") == "kest://app/index.html",
          "the page navigated away")
    check(s.request("GET", s.session_url + "/window/handles").__len__() == 1,
          "a second window exists")


def maximise_toggles_from_the_page(s, wid):
    check(s.call("window.__KEST__.window.toggleMaximize()") == ["ok", None], "toggle failed")
    wait_until("the window to be maximised", lambda: maximized(s, wid))
    g = wait_until("the maximised size",
                   lambda: (lambda g: g if g["width"] == SCREEN[0] else None)(geometry(s, wid)))
    check(g["height"] == SCREEN[1], f"maximised to {g}")
    check(s.call("window.__KEST__.window.toggleMaximize()") == ["ok", None], "toggle failed")
    wait_until("the window to be restored", lambda: not maximized(s, wid))
    wait_until("the restored size", lambda: geometry(s, wid)["width"] == WIDTH)


def double_click_on_the_drag_region_toggles_maximise(s, wid):
    for want in (True, False):
        x, y = element_center(s, wid, "titlebar")
        pointer(s, "mousemove", x, y, "click", "--repeat", 2, "--delay", 80, 1)
        wait_until(f"maximised == {want}", lambda: maximized(s, wid) == want)
    wait_until("the restored size", lambda: geometry(s, wid)["width"] == WIDTH)


def press_and_move_on_the_drag_region_moves_the_window(s, wid):
    before = geometry(s, wid)
    start = element_center(s, wid, "titlebar")
    after = press_and_pull(s, wid, start, (120, 90),
                           lambda g: g if g["x"] - before["x"] > 60 and g["y"] - before["y"] > 40
                           else None)
    check((after["width"], after["height"]) == (before["width"], before["height"]),
          f"the drag resized the window: {before} -> {after}")
    check(not maximized(s, wid), "the drag maximised the window")


def a_resize_strip_resizes_the_window(s, wid):
    for strip, offset, grows in (("resize-east", (100, 0), "width"),
                                 ("resize-south", (0, 80), "height")):
        before = geometry(s, wid)
        start = element_center(s, wid, strip)
        after = press_and_pull(s, wid, start, offset,
                               lambda g: g if g[grows] - before[grows] > 50 else None)
        check((after["x"], after["y"]) == (before["x"], before["y"]),
              f"{strip} moved the window: {before} -> {after}")


def a_drag_needs_a_held_button(s, wid):
    reply = s.call("window.__KEST__.window.startDragging()")
    check(reply == ["err", "string", "no mouse button is held down on the page"], f"drag: {reply}")
    reply = s.call("window.__KEST__.window.startResizeDragging('Up')")
    check(reply == ["err", "string", "unknown resize direction Up"], f"resize: {reply}")


def it_cannot_be_made_smaller_than_its_minimum(s, wid):
    before = geometry(s, wid)
    s.x(["xdotool", "windowsize", wid, 300, 200])
    g = wait_until("the window manager to answer the resize",
                   lambda: (lambda g: g if (g["width"], g["height"]) !=
                            (before["width"], before["height"]) else None)(geometry(s, wid)))
    check(g["width"] >= MIN_WIDTH and g["height"] >= MIN_HEIGHT, f"shrunk to {g}")
    restore_size(s, wid)


def minimise_iconifies(s, wid):
    check(s.call("window.__KEST__.window.minimize()") == ["ok", None], "minimize failed")
    wait_until("the window to be iconified",
               lambda: "Iconic" in s.x(["xprop", "-id", wid, "WM_STATE"]))
    s.x(["xdotool", "windowactivate", "--sync", wid], check_rc=False)
    wait_until("the window to come back", lambda: geometry(s, wid)["viewable"])


def close_ends_the_program_successfully(s, wid):
    # The page goes away with the window, so the close is not awaited through WebDriver.
    try:
        s.script("setTimeout(() => window.__KEST__.window.close(), 0); return null")
    except Failure:
        pass  # the page may be gone before WebDriver has its answer
    try:
        code = s.app.wait(timeout=HANG_GUARD)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end after its window closed")
    check(code == 0, f"the program ended with exit code {code}")


CHECKS = [
    opens_frameless_at_its_size,
    serves_the_page_from_the_table,
    a_command_resolves_with_its_json,
    a_refused_shell_command_rejects_and_the_window_stays,
    an_event_from_a_worker_reaches_the_listener,
    navigation_and_new_windows_stay_inside,
    maximise_toggles_from_the_page,
    double_click_on_the_drag_region_toggles_maximise,
    press_and_move_on_the_drag_region_moves_the_window,
    a_resize_strip_resizes_the_window,
    a_drag_needs_a_held_button,
    it_cannot_be_made_smaller_than_its_minimum,
    minimise_iconifies,
    close_ends_the_program_successfully,
]


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    for tool in ("Xvfb", "openbox", "WebKitWebDriver", "xdotool", "xwininfo", "xprop"):
        if shutil.which(tool) is None:
            print(f"missing {tool}: run scripts/bootstrap")
            return 1
    session = Session(os.path.abspath(sys.argv[1]))
    failed = []
    try:
        session.start_display()
        session.start_app()
        wid = wait_until("the window", lambda: window_id(session))
        for check_fn in CHECKS:
            name = check_fn.__name__
            if session.app.poll() is not None and check_fn is not CHECKS[-1]:
                failed.append(name)
                print(f"FAIL {name}: the program has ended ({session.app.returncode})")
                continue
            try:
                check_fn(session, wid)
                print(f"ok   {name}")
            except Failure as error:
                failed.append(name)
                print(f"FAIL {name}: {error}")
            except Exception:
                failed.append(name)
                print(f"FAIL {name}:")
                traceback.print_exc()
    except Exception:
        failed.append("setup")
        traceback.print_exc()
    finally:
        if failed:
            session.dump_logs()
        session.close()
        shutil.rmtree(session.root, ignore_errors=True)
    print(f"{len(CHECKS) - len(failed)} of {len(CHECKS)} window checks passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
