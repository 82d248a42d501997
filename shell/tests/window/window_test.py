#!/usr/bin/env python3
"""Window tests of the shell: a real window under Xvfb and openbox, driven through
WebKitWebDriver (W3C WebDriver over HTTP) and checked with xdotool, xwininfo and xprop.

    window_test.py <shell_window_app> [FAILURE_DIR]

The program is started on a display of its own with its own HOME and XDG_RUNTIME_DIR; the
checks run in order against the one window and end by closing it, which must end the program
with exit code 0. A failed check leaves a screenshot of the page in FAILURE_DIR (by default
"window-test-failures" in the working folder) and prints its path with what the X server and
the window manager say of the window. Every wait is bounded by HANG_GUARD, which only keeps a
broken run from hanging; nothing here asserts how long anything takes.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "support"))
from xdisplay import (HANG_GUARD, Display, Failure, WebDriver, check,  # noqa: E402
                      report_failure, start, stop, wait_for, wait_until)

TITLE = "Shell Window Test"
WIDTH, HEIGHT = 760, 560
MIN_WIDTH, MIN_HEIGHT = 640, 480
SCREEN = (1600, 1200)
DOUBLE_CLICK_MS = 30000


class Session:
    """The test's processes and environment; everything started here is ended here."""

    def __init__(self, program):
        self.program = program
        self.root = tempfile.mkdtemp(prefix="kest-shell-window-")
        self.processes = []
        self.env = dict(os.environ)
        runtime = os.path.join(self.root, "runtime")
        os.mkdir(runtime, 0o700)
        # A double click may take the program long on a busy machine: its second click is sent
        # once the page has seen the first, so the double-click time is made long enough.
        config = os.path.join(self.root, "config")
        os.makedirs(os.path.join(config, "gtk-3.0"))
        with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
            f.write(f"[Settings]\ngtk-double-click-time = {DOUBLE_CLICK_MS}\n")
        self.env.update(HOME=self.root, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=config)
        for key in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND"):
            self.env.pop(key, None)
        self.display = None
        self.driver = None
        self.app = None

    def spawn(self, args, env, log):
        process = start(args if isinstance(args, list) else [args], env=env,
                        stdout=open(os.path.join(self.root, log), "wb"), stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def start_display(self):
        self.display = Display(self.env, SCREEN,
                               log=open(os.path.join(self.root, "xvfb.log"), "wb"))
        self.env = self.display.env

    def start_app(self):
        self.driver = WebDriver(self.spawn, self.program, self.env, self.root)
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
        stop(*reversed(self.processes))
        if self.display:
            self.display.close()

    def report_failure(self, name, wid, folder):
        """The page's screenshot and the window manager's view of the window, for a failure."""
        if self.display is not None:
            report_failure(self.display, self.driver, os.path.join(folder, f"{name}.png"), wid)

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


def element_center(s, wid, element_id, along=0.5):
    """Screen coordinates of the middle of a page element (or of the point `along` its width),
    once the page is laid out at the window's size (after a maximise or a resize the page
    follows the window a little later)."""
    def laid_out():
        g = geometry(s, wid)
        rect = s.script("const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                        "return [innerWidth, innerHeight, r.left + r.width * arguments[1],"
                        "        r.top + r.height / 2];", element_id, along)
        return (g, rect) if rect[:2] == [g["width"], g["height"]] else None

    g, rect = wait_until("the page to be laid out at the window's size", laid_out)
    return g["x"] + int(rect[2]), g["y"] + int(rect[3])


def pointer(s, *actions):
    s.x(["xdotool", *actions])


def moved_by(before, offset):
    return dict(before, x=before["x"] + offset[0], y=before["y"] + offset[1])


def grown_by(before, offset):
    return dict(before, width=before["width"] + offset[0], height=before["height"] + offset[1])


# The pointer's path from the press to press + offset. A flick sends three large moves at once,
# all of them before the page can have asked for the drag; a slow drag makes ten small moves
# one by one, so that the drag starts somewhere on the way.
def flick(offset):
    return [(offset[0] * i // 3, offset[1] * i // 3) for i in (1, 2, 3)], True


def slow(offset):
    return [(offset[0] * i // 10, offset[1] * i // 10) for i in range(1, 11)], False


def drag(s, wid, element, path, offset, want, along=0.5):
    """Presses the primary button in the middle of an element, moves the pointer along
    path(offset) and then waits, pointer held, until the window's geometry is want(before,
    offset): the window manager moves or resizes the window as the pointer moved since the
    press. The pointer goes one pixel aside and back while waiting, because the window manager
    follows motion only, and motion after its grab may not have come yet."""
    before = geometry(s, wid)
    x, y = element_center(s, wid, element, along)
    steps, at_once = path(offset)
    moves = [("mousemove", x + dx, y + dy) for dx, dy in steps]
    pointer(s, "mousemove", x, y, "mousedown", 1)
    try:
        if at_once:
            pointer(s, *[str(a) for move in moves for a in move])
        else:
            for move in moves:
                pointer(s, *move[:1], "--sync", *move[1:])
        end = (x + offset[0], y + offset[1])
        expected = want(before, offset)

        def followed():
            pointer(s, "mousemove", end[0] + 1, end[1], "mousemove", *end)
            return geometry(s, wid)

        after = wait_for(f"a {path.__name__} drag on {element} by {offset} to take the window "
                         f"from {before} to {expected}", followed, lambda g: g == expected,
                         interval=0.1)
    finally:
        pointer(s, "mouseup", 1)
    print(f"     {path.__name__} drag on {element} by {offset[0]} x {offset[1]}: the window moved "
          f"{after['x'] - before['x']} x {after['y'] - before['y']} and grew "
          f"{after['width'] - before['width']} x {after['height'] - before['height']}")


def restore_size(s, wid):
    s.x(["xdotool", "windowsize", wid, WIDTH, HEIGHT])
    wait_until("the window to take its size again",
               lambda: (lambda g: (g["width"], g["height"]) == (WIDTH, HEIGHT))(geometry(s, wid)))


# ---------------------------------------------------------------------------------------------
# The checks, in the order they run


def opens_frameless_at_its_size(s, wid):
    # The window is found by its title as soon as it exists; the window manager maps it and
    # sets its frame extents when it has taken it in.
    def taken_in():
        frame = s.x(["xprop", "-id", wid, "_NET_FRAME_EXTENTS"])
        return frame if "=" in frame and geometry(s, wid)["viewable"] else None

    frame = wait_until("the window manager to take the window in", taken_in)
    g = geometry(s, wid)
    check((g["width"], g["height"]) == (WIDTH, HEIGHT), f"opened at {g}")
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
    # Arguments nested deeper than the bridge reads are refused by name, before any command.
    deep = s.call("(() => { let v = 1; for (let i = 0; i < 200; i++) v = [v];"
                  "         return window.__KEST__.invoke('echo', {a: v}); })()")
    check(deep == ["err", "string",
                   "invalid argument `a` of command `echo`: recursion limit exceeded"],
          f"deep: {deep}")


def every_answer_reaches_the_page(s, wid):
    # An answer goes to the page as UTF-8 text; one that is not UTF-8 is no lost answer but a
    # rejection with the shell's fixed text.
    undeliverable = ["err", "string",
                     "the shell could not deliver the answer: it is not UTF-8 text"]
    text = "caf\u00e9 \u2014 \ufffd"
    cases = ((False, text.encode(), ["err", "string", text]),
             (True, f'"{text}"'.encode(), ["ok", text]),
             (False, b"bad \x84 byte", undeliverable),
             (True, b'"\x84"', undeliverable))
    for ok, sent, want in cases:
        got = s.call("window.__KEST__.invoke('answer', {ok: arguments[0], hex: arguments[1]})",
                     ok, sent.hex())
        check(got == want, f"answer {sent!r}: {got}")


def a_refused_shell_command_rejects_and_the_window_stays(s, wid):
    reply = s.call("window.__KEST__.invoke('shell:window|hide')")
    check(reply == ["err", "string", "shell command shell:window|hide is not allowed in window main"],
          f"hide: {reply}")
    # A later window command of the page reaches the X server after the hide would have, so once
    # the window manager has maximised the window, a hide that went through would show.
    check(s.call("window.__KEST__.window.toggleMaximize()") == ["ok", None], "toggle failed")
    wait_until("the window to be maximised or hidden",
               lambda: maximized(s, wid) or not geometry(s, wid)["viewable"])
    check(geometry(s, wid)["viewable"], "the window was hidden")
    check(s.call("window.__KEST__.window.toggleMaximize()") == ["ok", None], "toggle failed")
    wait_until("the window to be restored", lambda: not maximized(s, wid))
    wait_until("the restored size", lambda: geometry(s, wid)["width"] == WIDTH)


def an_event_from_a_worker_reaches_the_listener(s, wid):
    got = s.call("new Promise((resolve) => {"
                 "  const seen = [];"
                 "  window.__KEST__.listen('tick', (p) => {"
                 "    seen.push(p); if (seen.length === 3) resolve(seen);"
                 "  }).then(() => window.__KEST__.invoke('emit_from_worker',"
                 "                                      {event: 'tick', count: 3}));"
                 "})")
    check(got == ["ok", [{"n": 0}, {"n": 1}, {"n": 2}]], f"events: {got}")
    # After unsubscribing, the handler hears nothing more: a second listener of the same event
    # hears it, and the handlers of one event run together, in the order they listened.
    quiet = s.call("new Promise((resolve) => {"
                   "  let heard = false;"
                   "  window.__KEST__.listen('tock', () => { heard = true; })"
                   "    .then((stop) => stop())"
                   "    .then(() => window.__KEST__.listen('tock', () => resolve(heard)))"
                   "    .then(() => window.__KEST__.invoke('emit_from_worker',"
                   "                                       {event: 'tock', count: 1}));"
                   "})")
    check(quiet == ["ok", False], f"after unlisten: {quiet}")


def navigation_and_new_windows_stay_inside(s, wid):
    check(s.script("return String(window.open('kest://app/index.html'))") == "null",
          "window.open opened something")
    # Leaving the page asks the shell first; a call made after that question reaches the shell
    # after it and is answered after its answer. So once the call is answered the navigation is
    # decided: an allowed one has begun to unload the page, or has left it. A followed link asks
    # at once; a script's location change asks from a task of its own, queued before the call's.
    for how, leave in (("a followed link", "const link = document.createElement('a');"
                                           "link.href = 'https://example.com/';"
                                           "document.body.append(link); link.click();"
                                           "link.remove(); after();"),
                       ("a script", "location.href = 'https://example.com/';"
                                    "setTimeout(after, 0);")):
        unloading = s.call("new Promise((resolve) => {"
                           "  let unloading = false;"
                           "  const mark = () => { unloading = true; };"
                           "  addEventListener('beforeunload', mark);"
                           "  const after = () => window.__KEST__.invoke('echo', {}).then(() => {"
                           "    removeEventListener('beforeunload', mark); resolve(unloading); });"
                           f"  {leave}"
                           "})")
        check(unloading == ["ok", False], f"{how} left the page: {unloading}")
        check(s.request("GET", s.session_url + "/url") == "kest://app/index.html",
              f"{how} navigated away")
    check(s.request("GET", s.session_url + "/window/handles").__len__() == 1,
          "a second window exists")


def maximise_toggles_from_the_page(s, wid):
    check(s.call("window.__KEST__.window.toggleMaximize()") == ["ok", None], "toggle failed")
    wait_until("the window to be maximised", lambda: maximized(s, wid))
    wait_for("the maximised size", lambda: geometry(s, wid),
             lambda g: (g["width"], g["height"]) == SCREEN)
    check(s.call("window.__KEST__.window.toggleMaximize()") == ["ok", None], "toggle failed")
    wait_until("the window to be restored", lambda: not maximized(s, wid))
    wait_until("the restored size", lambda: geometry(s, wid)["width"] == WIDTH)


def double_click_on_the_drag_region_toggles_maximise(s, wid):
    # What the page saw of the clicks, for the message of a failure.
    s.script("window.__clicks = [];"
             "for (const type of ['mousedown', 'mouseup', 'dblclick']) addEventListener(type,"
             "  (e) => __clicks.push([type, e.detail, e.screenX, e.screenY]), true);"
             "return null")
    for want in (True, False):
        x, y = element_center(s, wid, "titlebar")
        s.script("__clicks.length = 0; return null")
        # The second click follows once the page has seen the first one end.
        pointer(s, "mousemove", x, y, "click", 1)
        wait_until("the page to see the first click",
                   lambda: s.script("return __clicks.some((c) => c[0] === 'mouseup')"))
        pointer(s, "click", 1)
        try:
            wait_until(f"maximised == {want}", lambda: maximized(s, wid) == want)
        except Failure as error:
            raise Failure(f"{error} after a double click at {x}, {y}; the page saw "
                          f"{s.script('return __clicks')}") from None
    wait_until("the restored size", lambda: geometry(s, wid)["width"] == WIDTH)


def press_and_move_on_the_drag_region_moves_the_window(s, wid):
    # The window keeps the grabbed point under the pointer: it moves by exactly the pointer's
    # distance from the press, however fast the pointer went before the drag began.
    # The second press is elsewhere on the bar: a press where the last one was, within the
    # double-click time, would count as its second click and start no drag.
    for path, offset, along in ((flick, (120, 90), 0.5), (slow, (50, 40), 0.25)):
        drag(s, wid, "titlebar", path, offset, moved_by, along)
        check(not maximized(s, wid), "the drag maximised the window")


def a_resize_strip_resizes_the_window(s, wid):
    # The edge follows the pointer by exactly its distance from the press; the window stays.
    for strip, path, offset in (("resize-east", flick, (100, 0)),
                                ("resize-south", slow, (0, 80))):
        drag(s, wid, strip, path, offset, grown_by)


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
    every_answer_reaches_the_page,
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
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 2
    for tool in ("Xvfb", "openbox", "WebKitWebDriver", "xdotool", "xwininfo", "xprop"):
        if shutil.which(tool) is None:
            print(f"missing {tool}: run scripts/bootstrap")
            return 1
    session = Session(os.path.abspath(sys.argv[1]))
    failures = os.path.abspath(sys.argv[2] if len(sys.argv) == 3 else "window-test-failures")
    shutil.rmtree(failures, ignore_errors=True)
    failed = []
    wid = None
    try:
        session.start_display()
        session.start_app()
        wid = wait_until("the window", lambda: session.display.window_named(TITLE))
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
                session.report_failure(name, wid, failures)
            except Exception:
                failed.append(name)
                print(f"FAIL {name}:")
                traceback.print_exc()
                session.report_failure(name, wid, failures)
    except Exception:
        failed.append("setup")
        traceback.print_exc()
        session.report_failure("setup", wid, failures)
    finally:
        if failed:
            session.dump_logs()
        session.close()
        shutil.rmtree(session.root, ignore_errors=True)
    print(f"{len(CHECKS) - len(failed)} of {len(CHECKS)} window checks passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
