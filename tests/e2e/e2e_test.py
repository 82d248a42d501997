#!/usr/bin/env python3
"""The launcher end to end in its own window: the automation build of kest-launcher under Xvfb
and openbox, driven through WebKitWebDriver, against the demo account server and nginx serving
a release made by kest-publish whose game is the stand-in launch_child; nginx forwards the
pack's ranges to a gate here, which holds each until the page has shown the download.

    e2e_test.py KEST_LAUNCHER KEST_DEMO_ACCOUNT KEST_PUBLISH LAUNCH_CHILD SCREENSHOT_DIR

A user's session, step by step, each step ending with a screenshot in SCREENSHOT_DIR, driven by
the keyboard (Tab, the arrow keys, Enter; only the install folder's field is filled through
WebDriver): create an account, check for an update, install with progress, play (the stand-in
exits with code 3 once the test lets it go), open the session's log from "View log" and the
launcher's log from the list, delete the game logs, change the install folder and see the Logs
tab follow it.
"""

import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xdisplay import (HANG_GUARD, Display, Failure, WebDriver, check, free_port,  # noqa: E402
                      report_failure, start, stop, wait_for, wait_until)

NBSP = "\u00a0"
BUILD = "e2e-1"
EXEC = "kestrelune"


class PackGate:
    """Serves the packs (".kesp") of the CDN folder to nginx, which forwards the launcher's
    requests for them here. Each answer's headers and the first half of its bytes go at once;
    the rest waits until open() is called, so that the download lasts until the test has seen
    the page show it. Meanwhile one byte a second goes, which keeps the launcher's read time-out
    from ending the transfer (a range would need days to run out that way)."""

    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.opened = threading.Event()
        gate = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                gate.answer(self)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, request):
        path = os.path.realpath(os.path.join(self.root, request.path.lstrip("/")))
        if not path.startswith(self.root + os.sep) or not os.path.isfile(path):
            request.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", request.headers.get("Range", ""))
        first, last = 0, len(data) - 1
        if wanted:
            first = int(wanted.group(1))
            last = min(int(wanted.group(2)), last) if wanted.group(2) else last
            if first > last:
                request.send_error(416)
                return
        body = data[first:last + 1]
        request.send_response(206 if wanted else 200)
        if wanted:
            request.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
        request.send_header("Content-Type", "application/octet-stream")
        request.send_header("Content-Length", str(len(body)))
        request.end_headers()
        try:
            at = len(body) // 2
            request.wfile.write(body[:at])
            request.wfile.flush()
            while at < len(body) and not self.opened.wait(1):
                request.wfile.write(body[at:at + 1])
                request.wfile.flush()
                at += 1
            request.wfile.write(body[at:])
        except (BrokenPipeError, ConnectionResetError):
            pass  # the launcher gave the range up

    def open(self):
        self.opened.set()

    def close(self):
        self.opened.set()
        self.server.shutdown()
        self.server.server_close()


class Deployment:
    """The servers, the launcher's per-user folders and the processes; all ended in close()."""

    def __init__(self, programs, shots):
        self.launcher, self.account, self.publish, self.game = programs
        self.shots = shots
        self.root = tempfile.mkdtemp(prefix="kest-e2e-")
        self.processes = []
        self.install = os.path.join(self.root, "install")
        self.other_install = os.path.join(self.root, "other install")
        self.go = os.path.join(self.root, "let-the-game-end")
        runtime = os.path.join(self.root, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND", "KEST_LOG",
                                 "KEST_LOG_STYLE", "DBUS_SESSION_BUS_ADDRESS")}
        self.env.update(HOME=self.root, XDG_RUNTIME_DIR=runtime,
                        XDG_DATA_HOME=os.path.join(self.root, "data"),
                        XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                        XDG_CACHE_HOME=os.path.join(self.root, "cache"))
        self.display = None
        self.driver = None
        self.gate = None

    def spawn(self, args, env, log):
        process = start(args if isinstance(args, list) else [args], env=env,
                        stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.root, log), "wb"),
                        stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def start_account_server(self):
        out = os.path.join(self.root, "account.out")
        process = start([self.account, "--accounts", os.path.join(self.root, "accounts.json"),
                         "--port", "0"], env=self.env, stdin=subprocess.DEVNULL,
                        stdout=open(out, "wb"),
                        stderr=open(os.path.join(self.root, "account.log"), "wb"))
        self.processes.append(process)

        def base_url():
            check(process.poll() is None, "the account server ended")
            with open(out) as f:
                line = f.readline()
            return line.strip() if line.endswith("\n") else None

        return wait_until("the account server's address", base_url)

    def publish_release(self):
        """A small release: a few content files and the stand-in as the game's executable."""
        content = os.path.join(self.root, "content")
        os.makedirs(os.path.join(content, "maps"))
        for name, size in (("readme.txt", 300), ("maps/first.map", 200_000),
                           ("maps/second.map", 90_000)):
            with open(os.path.join(content, name), "wb") as f:
                f.write(bytes((i * 7 + len(name)) % 251 for i in range(size)))
        cdn = os.path.join(self.root, "cdn")
        subprocess.run([self.publish, "--input", content, "--output", cdn, "--build", BUILD,
                        "--binary", self.game, "--exec", EXEC], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, timeout=HANG_GUARD)
        return cdn

    def start_nginx(self, cdn):
        """nginx as an ordinary user on a free loopback port, the packs through the gate; a
        port taken by another program in between makes nginx exit, and another is tried. nginx
        writes its pid file only once it listens on its port."""
        self.gate = PackGate(cdn)
        prefix = os.path.join(self.root, "nginx")
        os.makedirs(prefix)
        pid_file = os.path.join(prefix, "nginx.pid")
        for _ in range(5):
            port = free_port()
            conf = os.path.join(prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write(("user root root;\n" if os.geteuid() == 0 else "") + f"""
daemon off;
worker_processes 1;
pid "{prefix}/nginx.pid";
error_log "{prefix}/error.log" warn;
events {{ worker_connections 64; }}
http {{
  access_log "{prefix}/access.log";
  client_body_temp_path "{prefix}/client_body";
  proxy_temp_path "{prefix}/proxy";
  fastcgi_temp_path "{prefix}/fastcgi";
  uwsgi_temp_path "{prefix}/uwsgi";
  scgi_temp_path "{prefix}/scgi";
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port};
    root "{cdn}";
    # The packs come through the gate, which holds them until the page has shown the download.
    location ~ \\.kesp$ {{
      proxy_pass http://127.0.0.1:{self.gate.port};
      proxy_buffering off;
    }}
  }}
}}
""")
            if os.path.exists(pid_file):
                os.remove(pid_file)
            process = self.spawn(["/usr/sbin/nginx", "-p", prefix + "/", "-c", conf, "-e",
                                  os.path.join(prefix, "error.log")], self.env, "nginx.log")

            def serving():
                if process.poll() is not None:
                    return "ended"
                try:
                    with open(pid_file) as f:
                        return "up" if f.read().strip() == str(process.pid) else None
                except FileNotFoundError:
                    return None

            if wait_until("nginx", serving) == "up":
                return f"http://127.0.0.1:{port}"
        raise Failure("nginx did not start")

    def write_settings(self, api_url, cdn_base):
        folder = os.path.join(self.env["XDG_DATA_HOME"], "kestrelune-launcher")
        os.makedirs(folder)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump({"api_url": api_url, "cdn_base": cdn_base, "install_dir": self.install}, f)

    def start_launcher(self):
        self.display = Display(self.env, screen=(1280, 1024))
        # The stand-in game ends with exit code 3 once the test creates the file.
        env = dict(self.display.env, LAUNCH_CHILD_END="3", LAUNCH_CHILD_WAIT_FOR=self.go)
        self.driver = WebDriver(self.spawn, self.launcher, env, self.root)

    def shot(self, name):
        self.driver.screenshot(os.path.join(self.shots, f"{name}.png"))

    def report_failure(self):
        """The page's screenshot and the window manager's view of the launcher's window."""
        if self.display is not None:
            report_failure(self.display, self.driver, os.path.join(self.shots, "failed.png"),
                           self.display.window_named("Orvo"))

    def close(self):
        stop(*reversed(self.processes))
        if self.gate:
            self.gate.close()
        if self.display:
            self.display.close()

    def dump_logs(self):
        for folder, _, files in os.walk(self.root):
            for name in sorted(files):
                if name.endswith((".log", ".out")):
                    with open(os.path.join(folder, name), "rb") as f:
                        text = f.read().decode(errors="replace").strip()
                    if text:
                        print(f"--- {os.path.relpath(os.path.join(folder, name), self.root)} ---"
                              f"\n{text[-4000:]}")


# ---------------------------------------------------------------------------------------------
# The page as the user sees it


def text_of(d, selector):
    return d.script("const e = document.querySelector(arguments[0]);"
                    "return e === null ? null : e.textContent", selector)


def button(d, label):
    return d.find("xpath", f"//button[normalize-space(.)='{label}']")


def shows(d, text):
    """Waits until the panel's text contains text; returns the panel's text."""
    return wait_until(f"the panel to show {text!r}",
                      lambda: (lambda t: t if t and text in t else None)(
                          text_of(d, "[role=tabpanel]")))


# WebDriver's key values
TAB, ENTER, RIGHT = "\ue004", "\ue007", "\ue014"


def keys(d, *values):
    """Presses and releases each key in turn, as the user's keyboard would, wherever the focus
    is (a text is given one character per key)."""
    actions = []
    for value in values:
        for key in [value] if value in (TAB, ENTER, RIGHT) else list(value):
            actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
    d.session("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard",
                                                 "actions": actions}]})


def focused(d):
    """The focused element as its kind and name: "link Play", "button Check", "field E-mail"."""
    return d.script("""const e = document.activeElement;
        if (!e || e === document.body) return '';
        const kind = e.tagName === 'A' ? 'link' : e.tagName === 'INPUT' ? 'field'
            : e.getAttribute('role') || 'button';
        const name = (e.labels && e.labels[0] ? e.labels[0].textContent
            : e.getAttribute('aria-label') || e.textContent || '');
        return kind + ' ' + name.trim();""")


def tab_to(d, name, enabled=True):
    """Presses Tab until the element called `name` has the focus (and is enabled), within a
    bound: the page's whole Tab order is far shorter."""
    for _ in range(60):
        if focused(d) == name and not (enabled and d.script(
                "return document.activeElement.disabled === true")):
            return
        keys(d, TAB)
    raise Failure(f"Tab never reached {name!r}; the focus is on {focused(d)!r}")


def press_key(d, label):
    """Waits for an enabled button with this label, moves the focus to it with Tab and presses
    Enter."""
    wait_until(f"an enabled button {label!r}", lambda: d.script(
        "return [...document.querySelectorAll('button')]"
        ".some((b) => !b.disabled && b.textContent.trim() === arguments[0])", label))
    tab_to(d, f"button {label}")
    keys(d, ENTER)


def open_tab(d, label):
    """From the keyboard: Tab to the active tab's link, the right arrow to the wanted one, Enter."""
    tab_to(d, f"link {active_tab(d)}")
    for _ in range(3):
        if focused(d) == f"link {label}":
            break
        keys(d, RIGHT)
    keys(d, ENTER)
    wait_until(f"the {label} tab", lambda: active_tab(d) == label)


def active_tab(d):
    return d.script("return document.querySelector('[role=tab][aria-selected=true]')"
                    ".textContent.trim()")


def log_names(d):
    return d.script("return [...document.querySelectorAll('.logs .row-btn')]"
                    ".map((b) => [b.title.split(' · ')[0], b.classList.contains('selected')])")


# ---------------------------------------------------------------------------------------------
# The steps, in the order they run


def create_an_account(dep, d):
    press_key(d, "Create an account")
    for field, value in (("E-mail", "ada@example.com"), ("User name", "ada"),
                         ("Password", "lovelace-1815")):
        tab_to(d, f"field {field}")
        keys(d, value)
    dep.shot("01-create-account-form")
    keys(d, ENTER)
    shows(d, "Signed in as ada")
    check(text_of(d, ".error-text") is None, f"error line: {text_of(d, '.error-text')}")
    dep.shot("02-signed-in")


def the_update_check_shows_the_release(dep, d):
    press_key(d, "Check")
    wait_for("the update summary", lambda: text_of(d, "fieldset p.dim"),
             lambda t: t is not None and t.startswith("3 files, ") and " to download in " in t)
    want = f"Installed: none {NBSP}·{NBSP} Latest: {BUILD}"
    wait_for("the build line", lambda: text_of(d, "fieldset .mono"), lambda t: t == want)
    dep.shot("03-update-check")


def install_shows_progress_to_installed(dep, d):
    # Every phase line the page renders, in order, from the key press to the end of the install.
    d.script("window.__phases = [];"
             "const line = () => document.querySelector('.progress-indicator + p');"
             "new MutationObserver(() => { const t = line()?.textContent;"
             "  if (t && t !== window.__phases.at(-1)) window.__phases.push(t); })"
             ".observe(document.body, {subtree: true, childList: true, characterData: true});"
             "return null")
    press_key(d, "Install")
    # The gate holds the pack until the page has shown its download with a percentage.
    wait_until("the page to show the download", lambda: d.script(
        "return window.__phases.some((p) => p.startsWith(arguments[0]) && p.includes('%'))",
        f"Downloading{NBSP}— "))
    dep.gate.open()
    shows(d, f"Installed {BUILD}")
    phases = d.script("return window.__phases")
    print("     phase lines shown: " + " | ".join(phases))
    labels = [p.split(NBSP)[0].split(" (")[0] for p in phases]
    # Only update phases are shown (one may come and go between two renders), ending installed.
    known = {"Ready", "Checking for updates", "Downloading", "Downloading game", "Verifying",
             "Installing", f"Installed {BUILD}"}
    check(set(labels) <= known, f"phases: {phases}")
    check("Downloading" in labels and labels[-1] == f"Installed {BUILD}", f"phases: {phases}")
    check(any(p.startswith(f"Downloading{NBSP}— ") and "%" in p for p in phases),
          f"no download percentage: {phases}")
    # The page reads the status again after the install's last progress event.
    wait_for("the build line after the install", lambda: text_of(d, "fieldset .mono"),
             lambda t: t == f"Installed: {BUILD} ")
    wait_until("Install to be withdrawn", lambda: button(d, "Install") is None)
    check(os.path.isfile(os.path.join(dep.install, EXEC)), "the game is not in the install folder")
    dep.shot("04-installed")


def play_ends_with_error_code_3(dep, d):
    press_key(d, "Play")
    wait_until("the game to run", lambda: button(d, "Running…"))
    dep.shot("05-running")
    open(dep.go, "w").close()
    shows(d, "Last session ended with error code 3 after ")
    check(d.script("return document.querySelector('fieldset p.error-text') !== null"),
          "the exit line is not shown as an error")
    wait_until("Play to be offered again", lambda: button(d, "Play"))
    dep.shot("06-session-ended")


def view_log_opens_the_sessions_log(dep, d):
    press_key(d, "View log")
    wait_until("the Logs tab", lambda: active_tab(d) == "Logs")
    # The stand-in reports what it was started with; the launcher gave it the session.
    wait_for("the session's log", lambda: text_of(d, ".logs .pane pre"),
             lambda t: t is not None and "KEST_SESSION=set" in t and "to stderr" in t)
    names = log_names(d)
    selected = [n for n, sel in names if sel]
    check(len(selected) == 1 and selected[0].startswith("game-"), f"logs: {names}")
    check("launcher.log" in [n for n, _ in names], f"logs: {names}")
    dep.shot("07-view-log")
    # The launcher's own log, chosen in the list from the keyboard.
    press_key(d, "launcher")
    wait_until("the launcher's log to be selected",
               lambda: [n for n, sel in log_names(d) if sel] == ["launcher.log"])
    wait_for("the launcher's log", lambda: text_of(d, ".logs .pane pre"),
             lambda t: t is not None and "KEST_SESSION=set" not in t and t.strip() != "")


def delete_all_removes_the_game_logs(dep, d):
    press_key(d, "Delete all")
    wait_until("the game logs to go",
               lambda: all(not n.startswith("game-") for n, _ in log_names(d)))
    on_disk = sorted(os.listdir(os.path.join(dep.install, "logs")))
    check(not [n for n in on_disk if n.startswith("game-")], f"left on disk: {on_disk}")
    dep.shot("08-logs-deleted")


def the_logs_tab_follows_the_install_folder(dep, d):
    open_tab(d, "Settings")
    field = d.find("css selector", "#dir")
    d.type_into(field, dep.other_install)
    dep.shot("09-settings-changed")
    press_key(d, "Save")
    wait_until("the settings to be saved",
               lambda: dep.other_install in open(os.path.join(
                   dep.env["XDG_DATA_HOME"], "kestrelune-launcher", "config.json")).read())
    open_tab(d, "Logs")
    want = os.path.join(dep.other_install, "logs")
    wait_until("the logs folder of the new install",
               lambda: text_of(d, ".row.spread > .mono") == want)
    shows(d, "No logs yet — press Play.")
    dep.shot("10-logs-follow-install")


STEPS = [
    create_an_account,
    the_update_check_shows_the_release,
    install_shows_progress_to_installed,
    play_ends_with_error_code_3,
    view_log_opens_the_sessions_log,
    delete_all_removes_the_game_logs,
    the_logs_tab_follows_the_install_folder,
]


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    for tool in ("Xvfb", "openbox", "WebKitWebDriver", "xprop", "/usr/sbin/nginx"):
        if shutil.which(tool) is None:
            print(f"missing {tool}: run scripts/bootstrap")
            return 1
    programs = [os.path.abspath(p) for p in sys.argv[1:5]]
    shots = os.path.abspath(sys.argv[5])
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    dep = Deployment(programs, shots)
    passed = 0
    try:
        api_url = dep.start_account_server()
        cdn_base = dep.start_nginx(dep.publish_release())
        dep.write_settings(api_url, cdn_base)
        dep.start_launcher()
        d = dep.driver
        wait_until("the first status", lambda: button(d, "Create an account"))
        # Later steps build on earlier ones: the run stops at the first failed step.
        for step in STEPS:
            check(d.app.poll() is None, f"the launcher has ended ({d.app.returncode})")
            step(dep, d)
            passed += 1
            print(f"ok   {step.__name__}")
    except Exception as error:
        name = STEPS[passed].__name__ if passed < len(STEPS) else "set-up"
        print(f"FAIL {name}: {error}")
        if not isinstance(error, Failure):
            traceback.print_exc()
        dep.report_failure()
        dep.dump_logs()
    finally:
        dep.close()
        shutil.rmtree(dep.root, ignore_errors=True)
    print(f"{passed} of {len(STEPS)} steps passed; screenshots in {shots}")
    return 0 if passed == len(STEPS) else 1


if __name__ == "__main__":
    sys.exit(main())
