"""The window tests' harness: a virtual display (Xvfb with openbox as its window manager) and a
WebDriver session (WebKitWebDriver, W3C WebDriver over HTTP) on a program's WebKit view.

Every wait is bounded by HANG_GUARD, which only keeps a broken run from hanging; nothing here
measures how long anything takes. Every process started through start() leads a process group
of its own, which stop() ends whole; whatever is still running when the test's process exits,
or is ended by SIGTERM, is ended then.
"""

import atexit
import base64
import http.client
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

# On two busy cores the launcher under the sanitizers took more than a minute to show its window.
HANG_GUARD = 120.0


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(what, probe, timeout=HANG_GUARD, interval=0.05):
    """Polls probe() until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"gave up waiting for {what}")
        time.sleep(interval)


def wait_for(what, probe, accept, timeout=HANG_GUARD, interval=0.05):
    """Polls probe() until accept(value) holds for its value, which is returned; a failure
    names the last value seen."""
    seen = [None]

    def accepted():
        seen[0] = probe()
        return accept(seen[0])

    try:
        wait_until(what, accepted, timeout, interval)
    except Failure:
        raise Failure(f"gave up waiting for {what}; last seen: {seen[0]!r}") from None
    return seen[0]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Every process started through start(), in the order started.
_started = []


def start(args, **options):
    """Starts a process (subprocess.Popen's arguments) as the leader of a process group of its
    own: stop() ends it with whatever it started, and so does the end of the test's process."""
    process = subprocess.Popen(args, process_group=0, **options)
    _started.append(process)
    return process


def _signal_group(process, sig):
    try:
        os.killpg(process.pid, sig)
    except ProcessLookupError:
        pass


def _exited(process):
    """Whether the process has ended, without reaping it: until it is reaped its group's id
    cannot be given to another process."""
    try:
        return os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:
        return True


def stop(*processes):
    """Ends processes started through start() with their process groups: SIGTERM, and SIGKILL
    to what is left of each group once its leader has ended or after 10 s. A process already
    waited for is left alone: its group's id may belong to another process by now."""
    running = [p for p in processes if p.returncode is None]
    for process in running:
        _signal_group(process, signal.SIGTERM)
    deadline = time.monotonic() + 10
    for process in running:
        while not _exited(process) and time.monotonic() < deadline:
            time.sleep(0.05)
        _signal_group(process, signal.SIGKILL)
        process.wait()


def _stop_all():
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # the clean-up is under way
    stop(*reversed(_started))


def _on_sigterm(signum, frame):
    # Ends the test the way an error would: its clean-up runs, then _stop_all at exit.
    raise SystemExit(128 + signum)


atexit.register(_stop_all)
signal.signal(signal.SIGTERM, _on_sigterm)


class Display:
    """Xvfb on a display number it picks itself, with openbox as its window manager. `env` is
    the environment given, with DISPLAY set to this display and XAUTHORITY to a cookie of its
    own, so that no client of it reaches another X server that holds the same number, nor does
    any other client reach it. A display whose window manager cannot start is given up for
    another."""

    def __init__(self, env, screen=(1280, 1024), log=subprocess.DEVNULL):
        self.auth_dir = tempfile.mkdtemp(prefix="kest-xauth-")
        server_auth = os.path.join(self.auth_dir, "server")
        client_auth = os.path.join(self.auth_dir, "client")
        for path in (server_auth, client_auth):
            open(path, "w").close()
        cookie = secrets.token_hex(16)
        subprocess.run(["xauth", "-q", "-f", server_auth, "add", ":0", ".", cookie], check=True,
                       timeout=HANG_GUARD)
        for _ in range(5):
            read_end, write_end = os.pipe()
            self.xvfb = start(
                ["Xvfb", "-displayfd", str(write_end), "-auth", server_auth, "-screen", "0",
                 f"{screen[0]}x{screen[1]}x24", "-nolisten", "tcp"],
                pass_fds=(write_end,), stdout=log, stderr=subprocess.STDOUT)
            os.close(write_end)
            with os.fdopen(read_end) as pipe:
                number = pipe.readline().strip()
            if not number:
                stop(self.xvfb)
                raise Failure("Xvfb did not report a display")
            self.name = ":" + number
            # The server takes the cookie whatever its number; a client looks it up by number.
            subprocess.run(["xauth", "-q", "-f", client_auth, "add", self.name, ".", cookie],
                           check=True, timeout=HANG_GUARD)
            self.env = dict(env, DISPLAY=self.name, XAUTHORITY=client_auth)
            self.wm = start(["openbox"], env=self.env, stdout=log, stderr=subprocess.STDOUT)

            def taken():
                # openbox has taken the screen when it has set its supporting-window property
                if self.wm.poll() is not None:
                    return "ended"
                return "window id" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")

            if wait_until("the window manager", taken) is True:
                return
            stop(self.wm, self.xvfb)
        shutil.rmtree(self.auth_dir, ignore_errors=True)
        raise Failure("no display of Xvfb took a window manager")

    def run(self, *args, check_rc=False):
        """Runs an X client (xprop, xdotool, ...) on this display and returns its output."""
        args = [str(a) for a in args]
        result = subprocess.run(args, env=self.env, capture_output=True, text=True,
                                timeout=HANG_GUARD)
        if check_rc and result.returncode != 0:
            raise Failure(f"{' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    def window_named(self, title):
        """The id of the first top-level window with exactly this title, or None."""
        ids = self.run("xdotool", "search", "--name", f"^{title}$").split()
        return ids[0] if ids else None

    def describe(self, window):
        """What the X server and the window manager say of a window (xwininfo and xprop, less
        the icon's pixels), for the log of a failed check."""
        if window is None:
            return "(no window)"
        props, in_icon = [], False
        for line in self.run("xprop", "-id", window).splitlines():
            if line and not line[0].isspace():
                in_icon = line.startswith("_NET_WM_ICON(")
            if not in_icon:
                props.append(line)
        return (f"xwininfo -id {window}:\n{self.run('xwininfo', '-id', window).strip()}\n"
                f"xprop -id {window}:\n" + "\n".join(props))

    def describe_named(self, title):
        """describe() of every window with exactly this title, mapped or not, or else the
        window manager's list of the windows it manages: for a failed wait for such a window."""
        ids = self.run("xdotool", "search", "--name", f"^{title}$").split()
        if not ids:
            managed = self.run("xprop", "-root", "_NET_CLIENT_LIST").strip()
            return f"(no window named {title!r}; the window manager's {managed})"
        return "\n".join(self.describe(window) for window in ids)

    def close_window(self, window):
        """Asks the window manager to close a window, as a task bar's close button does
        (_NET_CLOSE_WINDOW); openbox then asks the program to close it. A key press such as
        Alt+F4 would depend on where the keyboard focus is when the key arrives."""
        self.run("wmctrl", "-i", "-c", window, check_rc=True)

    def close(self):
        stop(self.wm, self.xvfb)
        shutil.rmtree(self.auth_dir, ignore_errors=True)


def report_failure(display, driver, screenshot, window):
    """Prints what a failed check leaves to look at: the page's screenshot, saved at the path
    given, and what the X server and the window manager say of the window."""
    try:
        os.makedirs(os.path.dirname(screenshot), exist_ok=True)
        driver.screenshot(screenshot)
        print(f"     screenshot: {screenshot}")
    except Exception as error:
        print(f"     no screenshot: {error}")
    print("\n".join("     " + line for line in display.describe(window).splitlines()))


# What WebKit writes to the program's log when its inspector cannot listen on the port given.
INSPECTOR_FAILED = "Failed to start remote inspector server on "


class WebDriver:
    """Starts a program with WebKit's remote inspector on a free loopback port, attaches
    WebKitWebDriver to it and opens a session on its web view. A port that another program
    takes between its choice and its use is given up for another, as the program's log or the
    driver's end tells.

    `spawn(args, env, name)` starts a process through start(), its output in the file `name`
    in `log_dir`, and returns its Popen; the program is `self.app`, the driver is started the
    same way and ended by the caller's clean-up."""

    def __init__(self, spawn, program, env, log_dir):
        app_log = os.path.join(log_dir, "app.log")
        for _ in range(5):
            inspector = free_port()
            self.app = spawn(program, dict(env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}"),
                             "app.log")
            driver = self._start_driver(spawn, env, inspector)

            def new_session():
                if self.app.poll() is not None:
                    raise Failure(f"the program ended with exit code {self.app.returncode}")
                with open(app_log, errors="replace") as f:
                    if INSPECTOR_FAILED in f.read():
                        return "the inspector's port was taken"
                try:
                    reply = self.request("POST", self.driver_url + "/session",
                                         {"capabilities": {"alwaysMatch": {}}})
                except Failure:
                    return None  # the program's inspector is not up yet
                return reply["sessionId"]

            session = wait_until("a WebDriver session", new_session, interval=0.2)
            if session != "the inspector's port was taken":
                break
            stop(driver, self.app)
        else:
            raise Failure("the inspector found no free port in 5 tries")
        self.session_url = f"{self.driver_url}/session/{session}"
        # A script in the page is bounded like every other wait here (WebDriver's own default
        # is 30 s, which a busy machine can overrun for a frame or two).
        self.session("POST", "/timeouts", {"script": int(HANG_GUARD * 1000)})
        wait_until("the page to load",
                   lambda: self.script("return document.readyState") == "complete")

    def _start_driver(self, spawn, env, inspector):
        """WebKitWebDriver on a free port, once it answers there; it ends when it cannot
        listen on the port, and another is tried."""
        for _ in range(5):
            port = free_port()
            driver = spawn(["WebKitWebDriver", f"--port={port}",
                            f"--target=127.0.0.1:{inspector}"], env, "webdriver.log")
            self.driver_url = f"http://127.0.0.1:{port}"

            def answering():
                if driver.poll() is not None:
                    return "ended"
                return self._ready()

            if wait_until("WebKitWebDriver", answering) is True:
                return driver
        raise Failure("WebKitWebDriver found no free port in 5 tries")

    def _ready(self):
        """Whether WebDriver's status (and not some other program) answers at driver_url."""
        try:
            with urllib.request.urlopen(self.driver_url + "/status", timeout=5) as reply:
                value = json.loads(reply.read()).get("value")
        except (OSError, http.client.HTTPException, ValueError, AttributeError):
            return False
        return isinstance(value, dict) and "ready" in value

    def request(self, method, url, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            # a script may run for HANG_GUARD in the page before WebDriver answers
            with urllib.request.urlopen(req, timeout=2 * HANG_GUARD) as reply:
                return json.loads(reply.read())["value"]
        except urllib.error.HTTPError as error:
            raise Failure(f"WebDriver {method} {url}: {error.code} {error.read()!r}")
        except (urllib.error.URLError, ConnectionError) as error:
            raise Failure(f"WebDriver {method} {url}: {error}")

    def session(self, method, path, body=None):
        return self.request(method, self.session_url + path, body)

    def script(self, body, *args):
        """Runs a synchronous script in the page and returns its value."""
        return self.session("POST", "/execute/sync", {"script": body, "args": list(args)})

    def call(self, expression, *args):
        """Awaits a promise in the page: ["ok", value] or ["err", typeof error, error]."""
        body = ("const done = arguments[arguments.length - 1];"
                f"Promise.resolve().then(() => {expression})"
                ".then((v) => done(['ok', v === undefined ? null : v]),"
                "      (e) => done(['err', typeof e, typeof e === 'string' ? e : String(e)]));")
        return self.session("POST", "/execute/async", {"script": body, "args": list(args)})

    def find(self, using, value):
        """The WebDriver reference of the first element found, or None."""
        try:
            found = self.session("POST", "/elements", {"using": using, "value": value})
        except Failure:
            return None
        return found[0] if found else None

    def element_id(self, element):
        return next(iter(element.values()))

    def click(self, element):
        self.session("POST", f"/element/{self.element_id(element)}/click", {})

    def type_into(self, element, text):
        """Clears a field and types text into it key by key."""
        ref = self.element_id(element)
        self.session("POST", f"/element/{ref}/clear", {})
        self.session("POST", f"/element/{ref}/value", {"text": text})

    def screenshot(self, path):
        """Saves the view as PNG once the page has painted what its document holds now (a
        snapshot taken right after a change can show the frame before it)."""
        self.call("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))")
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.session("GET", "/screenshot")))
