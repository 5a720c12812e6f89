"""The real Kivo program in its real window, driven as a person would, for the end-to-end tests.

A `Desktop` is a private X server (Xvfb) with a window manager (openbox), the fake notification
server and a fresh HOME. An `App` is the real `kivo` program on it, started with WebKit's
automation allowed (the KIVO_TEST_AUTOMATION switch) and its remote inspector on a loopback port;
WebKit's own WebDriver (WebKitWebDriver) connects to it, and `App` speaks the W3C WebDriver
protocol to the driver over HTTP. Only the standard library is used.

Run the whole thing inside `dbus-run-session` so the program, the notification server and the
tests share one private session bus.
"""
import contextlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_NOTIFICATIONS = os.path.join(HERE, "..", "fake_notifications.py")
FAKE_SNI_WATCHER = os.path.join(HERE, "..", "fake_sni_watcher.py")
APP_ID = "io.kivo.app"


class Failure(Exception):
    pass


# What marks a crash in a program's output: WebKit's allocator giving up, a sanitizer's report.
CRASH_MARKS = (
    "pas panic",
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "WARNING: ThreadSanitizer",
    "runtime error:",
    "Segmentation fault",
)
# The signals that end a program we did not end ourselves.
OUR_SIGNALS = (signal.SIGTERM, signal.SIGKILL)
TEST_NAME = {"name": os.environ.get("KIVO_TEST_NAME", "e2e")}
# How long the program may take to exit after SIGTERM (or the tray's Quit) before it counts as hung.
EXIT_GRACE = 20


def record_crash(what):
    """A crash is a failure no retry washes out: it is written to the run's crash ledger
    (KIVO_CRASH_LEDGER, read by `make test` at its end) and raised."""
    line = f"{TEST_NAME['name']}: {what}"
    ledger = os.environ.get("KIVO_CRASH_LEDGER")
    if ledger:
        with open(ledger, "a", encoding="utf-8") as f:
            f.write(line.replace("\n", " ") + "\n")
    raise Failure(f"CRASH {line}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Every wait is this many times longer than written: the scenarios run beside many other tests
# (ctest -j on a shared machine), where starting a capture or saving can take far longer than alone.
WAIT_SCALE = float(os.environ.get("KIVO_E2E_WAIT_SCALE", "3"))
# Errors a person would wait out: an element replaced, covered for a moment, or still sliding in
# (the settings' save bar is out of reach until its transition has run).
PASSING_ERRORS = (
    "stale element",
    "element click intercepted",
    "no such element",
    "unknown error",
    "element not interactable",
)


def wait_for(what, check, timeout=30.0, step=0.2):
    """Polls `check` until it answers something true; fails naming `what` after `timeout` (times
    WAIT_SCALE)."""
    timeout *= WAIT_SCALE
    started = time.monotonic()
    deadline = started + timeout
    last_error = None
    while True:
        try:
            value = check()
            if value:
                # The road so far, shown when a scenario fails.
                print(f"{time.strftime('%H:%M:%S')} {what} ({time.monotonic() - started:.1f} s)", flush=True)
                return value
        except Failure as error:
            if not any(passing in str(error) for passing in PASSING_ERRORS):
                raise
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last: {last_error})" if last_error else ""
            raise Failure(f"timed out waiting for {what}{detail}")
        time.sleep(step)


def need(program):
    path = shutil.which(program)
    if not path:
        raise Failure(f"{program} is needed for the end-to-end tests (run make deps)")
    return path


class Desktop:
    """A private screen with a window manager, a fresh HOME and the fake notification server."""

    def __init__(self, width=1280, height=720, artifacts=None, name="e2e"):
        self.width, self.height = width, height
        self.name = name
        self.artifacts = artifacts or os.getcwd()
        self.children = []
        self.root = tempfile.mkdtemp(prefix=f"kivo-{name}-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.notifications = os.path.join(self.root, "notifications.jsonl")
        self.tray_items = None
        self.display = None

    def __enter__(self):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            raise Failure("no session bus: run the tests inside dbus-run-session")
        self._start_x()
        wait_for(
            "the X server to take connections",
            lambda: subprocess.run(["xprop", "-root", "-len", "0"], env=self.env(), capture_output=True).returncode
            == 0,
            timeout=20,
        )
        window_manager = None

        def window_manager_ready():
            nonlocal window_manager
            # On a crowded machine openbox may miss the screen at its start: it is started again.
            if window_manager is None or window_manager.poll() is not None:
                window_manager = self._spawn([need("openbox"), "--sm-disable"], env=self.env())
            return self._window_manager_ready()

        wait_for("the window manager", window_manager_ready, timeout=20)
        notify = self._spawn(
            ["/usr/bin/python3", FAKE_NOTIFICATIONS, self.notifications, "body", "actions"], stdout=subprocess.PIPE
        )
        line = notify.stdout.readline().decode().strip()
        if line != "ready":
            raise Failure("the fake notification server did not start")
        return self

    def __exit__(self, kind, value, trace):
        for child in reversed(self.children):
            stop(child)
        shutil.rmtree(self.root, ignore_errors=True)
        return False

    def _spawn(self, argv, env=None, **kwargs):
        child = subprocess.Popen(
            argv,
            env=env or self.env(),
            stdin=subprocess.DEVNULL,
            stderr=kwargs.pop("stderr", subprocess.DEVNULL),
            start_new_session=True,
            **kwargs,
        )
        self.children.append(child)
        return child

    def _start_x(self):
        read, write = os.pipe()
        child = subprocess.Popen(
            [
                need("Xvfb"),
                "-displayfd",
                str(write),
                "-screen",
                "0",
                f"{self.width}x{self.height}x24",
                "-nolisten",
                "tcp",
                "+extension",
                "RANDR",
            ],
            pass_fds=(write,),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        os.close(write)
        self.children.append(child)
        number = b""
        with os.fdopen(read, "rb") as pipe:
            while not number.endswith(b"\n"):
                byte = pipe.read(1)
                if not byte:
                    raise Failure("Xvfb did not start")
                number += byte
        self.display = ":" + number.decode().strip()

    def _window_manager_ready(self):
        done = subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env(), capture_output=True, text=True
        )
        return done.returncode == 0 and "window id" in done.stdout

    def env(self, **extra):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "DISPLAY": self.display or "",
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
            "LANG": "C.UTF-8",
            "XDG_RUNTIME_DIR": self._runtime_dir(),
            "GDK_BACKEND": "x11",
            # WebKit as root under Xvfb; the tests only, never the product.
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "KIVO_NO_AUDIO_DEVICES": "1",
        }
        env.update(extra)
        return env

    def _runtime_dir(self):
        path = os.path.join(self.root, "runtime")
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    @property
    def config_dir(self):
        return os.path.join(self.home, ".config", APP_ID)

    def read_notifications(self):
        if not os.path.exists(self.notifications):
            return []
        with open(self.notifications, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def start_tray_host(self):
        """A status-notifier host on the session bus, so the program shows its tray item."""
        self.tray_items = os.path.join(self.root, "tray-items.txt")
        watcher = self._spawn(["/usr/bin/python3", FAKE_SNI_WATCHER, self.tray_items], stdout=subprocess.PIPE)
        if watcher.stdout.readline().decode().strip() != "ready":
            raise Failure("the fake status-notifier watcher did not start")

    def start_keyring(self):
        """A real Secret Service on the session bus: gnome-keyring-daemon with an unlocked keyring
        in a folder of its own."""
        home = os.path.join(self.root, "keyring")
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700)
        env = self.env(
            HOME=home,
            XDG_DATA_HOME=os.path.join(home, "data"),
            XDG_CONFIG_HOME=os.path.join(home, "config"),
            XDG_RUNTIME_DIR=runtime,
        )
        daemon = subprocess.Popen(
            [need("gnome-keyring-daemon"), "--foreground", "--unlock", "--components=secrets"],
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        self.children.append(daemon)
        daemon.stdin.write(b"e2e keyring password")  # the new login keyring's password
        daemon.stdin.close()

        def owned():
            done = subprocess.run(
                [
                    need("gdbus"),
                    "call",
                    "--session",
                    "--dest",
                    "org.freedesktop.DBus",
                    "--object-path",
                    "/org/freedesktop/DBus",
                    "--method",
                    "org.freedesktop.DBus.NameHasOwner",
                    "org.freedesktop.secrets",
                ],
                env=self.env(),
                capture_output=True,
                text=True,
            )
            if daemon.poll() is not None:
                raise Failure("gnome-keyring-daemon ended at start")
            return "true" in done.stdout

        wait_for("the Secret Service", owned, timeout=30)

    def tray(self):
        """The tray item the program registered (waits for it)."""

        def registered():
            with contextlib.suppress(OSError), open(self.tray_items, encoding="utf-8") as f:
                fields = f.read().split()
                if len(fields) >= 2:
                    return TrayItem(self, fields[0], fields[1])
            return None

        return wait_for("the tray item", registered, timeout=30)

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(
            [need("import"), "-window", "root", path],
            env=self.env(),
            check=False,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=30,
        )
        return path

    def program_log(self):
        path = os.path.join(self.home, ".local", "share", APP_ID, "logs", "Kivo.log")
        with contextlib.suppress(OSError), open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
        return ""

    def find_library_json(self):
        for folder, _, files in os.walk(self.home):
            if "library.json" in files:
                return os.path.join(folder, "library.json")
        return None

    def start_test_picture(self):
        """A moving picture on the screen for capture to record (ffplay's test source). Waits until
        it shows: a picture window that maps after the program's would cover it and take its focus."""
        child = self._spawn(
            [
                need("ffplay"),
                "-loglevel",
                "error",
                "-an",
                "-noborder",
                "-left",
                "0",
                "-top",
                "0",
                "-window_title",
                "moving test picture",
                "-f",
                "lavfi",
                f"testsrc2=size={self.width}x{self.height}:rate=25",
            ],
            env=self.env(SDL_AUDIODRIVER="dummy", SDL_VIDEODRIVER="x11"),
        )
        wait_for(
            "the moving test picture",
            lambda: subprocess.run(
                [need("xdotool"), "search", "--onlyvisible", "--name", "^moving test picture$"],
                env=self.env(),
                capture_output=True,
            ).stdout.strip(),
            timeout=20,
        )
        return child


class TrayItem:
    """The program's tray item, read and clicked over D-Bus as a desktop's panel would."""

    def __init__(self, desktop, bus, path):
        self.desktop, self.bus, self.path = desktop, bus, path

    def _gdbus(self, path, method, *args):
        done = subprocess.run(
            [need("gdbus"), "call", "--session", "--dest", self.bus, "--object-path", path, "--method", method, *args],
            env=self.desktop.env(),
            capture_output=True,
            text=True,
            timeout=30,
        )
        if done.returncode != 0:
            raise Failure(f"{method} on the tray item: {done.stderr.strip()}")
        return done.stdout

    def property(self, name):
        out = self._gdbus(self.path, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name)
        found = re.search(r"<'([^']*)'>", out) or re.search(r"<objectpath '([^']*)'>", out)
        return found.group(1) if found else out

    def tooltip(self):
        """The text of the item's tooltip ("Kivo — idle", ...)."""
        out = self._gdbus(self.path, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "ToolTip")
        found = re.search(r"<\('[^']*', @a\(iiay\) \[\], '([^']*)', '[^']*'\)>", out)
        return found.group(1) if found else out

    def entries(self):
        """(id, label, enabled) of each menu entry that is not a separator."""
        out = self._gdbus(self.property("Menu"), "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []")
        found = []
        for number, props in re.findall(r"<\((\d+), \{([^}]*)\}, @av \[\]\)>", out):
            if "'type': <'separator'>" in props:
                continue
            label = re.search(r"'label': <'([^']*)'>", props)
            found.append((int(number), label.group(1) if label else "", "'enabled': <false>" not in props))
        return found

    def click(self, label_start):
        """Clicks the enabled entry whose label starts with `label_start` (waiting for it)."""
        entry = wait_for(
            f'the tray entry "{label_start}"',
            lambda: next((e for e in self.entries() if e[1].startswith(label_start) and e[2]), None),
            timeout=30,
        )
        self._gdbus(self.property("Menu"), "com.canonical.dbusmenu.Event", str(entry[0]), "clicked", "<int32 0>", "0")


def stop(child, grace=10, on_hang=None):
    """SIGTERM, then SIGKILL after `grace` seconds; `on_hang` (when given) is called with the
    grace once the program had to be killed."""
    if child.poll() is not None:
        return child.returncode
    with contextlib.suppress(ProcessLookupError):
        os.kill(child.pid, signal.SIGTERM)
    try:
        return child.wait(grace)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.kill(child.pid, signal.SIGKILL)
        code = child.wait()
        if on_hang:
            on_hang(grace)
        return code


class App:
    """The real program on a Desktop, with a WebDriver session on its main window's page."""

    def __init__(self, desktop, binary, path=None, extra_env=None, args=(), attach=True):
        """`attach=False` starts the program without a driver session (for a start without a
        window); `attach_driver` makes one once the window is there."""
        self.desktop = desktop
        self.binary = binary
        self.path = path
        self.extra_env = extra_env or {}
        self.args = list(args)
        self.attach = attach
        self.inspector = None
        self.log_path = os.path.join(desktop.root, f"kivo-{int(time.time() * 1000)}.log")
        self.process = None
        self.driver = None
        self.session = None
        self.base = None
        # A scenario that ends the page's process itself says so; otherwise its end is a crash.
        self.page_may_crash = False
        self.crash_found = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, kind, value, trace):
        self.quit()
        return False

    def start(self):
        self.inspector = free_port()
        env = self.desktop.env(
            KIVO_TEST_AUTOMATION="1", WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{self.inspector}", **self.extra_env
        )
        if self.path is not None:
            env["PATH"] = self.path
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [self.binary, *self.args],
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=self.log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        if self.attach:
            self.attach_driver()

    def attach_driver(self):
        inspector = self.inspector
        wait_for("the program's inspector port", lambda: self._alive() and _port_open(inspector), timeout=30)
        port = free_port()
        self.driver = subprocess.Popen(
            [need("WebKitWebDriver"), f"--port={port}", f"--target=127.0.0.1:{inspector}"],
            env=self.desktop.env(),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        self.base = f"http://127.0.0.1:{port}"
        wait_for("WebKitWebDriver", lambda: _port_open(port), timeout=20)
        self.new_session()

    def new_session(self):
        """A WebDriver session on the program's page (after the last one ended with the page)."""
        if self.session:
            with contextlib.suppress(Exception):
                self._call("DELETE", f"/session/{self.session}", timeout=10)
            self.session = None
        answer = wait_for(
            "a WebDriver session",
            lambda: self._call("POST", "/session", {"capabilities": {"alwaysMatch": {}}}),
            timeout=30,
        )
        self.session = answer["sessionId"]
        wait_for("the page", lambda: self.script("return !!document.querySelector('.app, #root > *')"), timeout=30)

    def _alive(self):
        if self.process.poll() is not None:
            self.check_crash()
            raise Failure(f"kivo ended with {self.process.returncode}:\n{self.log_text()}")
        return True

    def check_crash(self):
        """Records and raises a crash: the program ended by a signal we did not send, its output
        holds a crash mark, or its page's process ended unexpectedly."""
        if self.crash_found:
            raise Failure(f"CRASH {self.crash_found}")
        code = self.process.poll() if self.process else None
        text = self.full_log_text() + self.desktop.program_log()
        found = [mark for mark in CRASH_MARKS if mark in text]
        if not self.page_may_crash and "the page's process ended unexpectedly" in text:
            found.append("the page's process ended unexpectedly")
        if code is not None and code < 0 and -code not in OUR_SIGNALS:
            found.insert(0, f"kivo ended by signal {-code} ({signal.Signals(-code).name})")
        if found:
            self.crash_found = "; ".join(found)
            record_crash(self.crash_found)

    def full_log_text(self):
        with contextlib.suppress(OSError), open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()
        return ""

    def log_text(self):
        with contextlib.suppress(OSError), open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()[-6000:]
        return ""

    def quit(self):
        """Ends the driver session and the program (SIGTERM, as a desktop log-out would)."""
        if self.session:
            with contextlib.suppress(Exception):
                self._call("DELETE", f"/session/{self.session}", timeout=10)
            self.session = None
        if self.driver:
            stop(self.driver)
            self.driver = None
        hung = []
        code = stop(self.process, grace=EXIT_GRACE, on_hang=hung.append) if self.process else None
        if self.log:
            self.log.close()
        self.check_crash()
        if hung:
            # A program that hangs at its exit is as broken as one that crashes there: no retry
            # washes it out.
            record_crash(f"kivo did not exit within {hung[0]} s after SIGTERM (killed)")
        return code

    # ---- the W3C WebDriver protocol ----

    def _call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else (b"{}" if method == "POST" else None)
        request = urllib.request.Request(
            self.base + path, data=data, method=method, headers={"Content-Type": "application/json"}
        )
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            detail = error.read().decode(errors="replace")
            raise Failure(f"WebDriver {method} {path}: {error.code} {detail[:500]}") from None

    def _session(self, method, path, body=None):
        return self._call(method, f"/session/{self.session}{path}", body)

    def script(self, source, *args):
        return self._session("POST", "/execute/sync", {"script": source, "args": list(args)})

    def script_async(self, source, *args):
        return self._session("POST", "/execute/async", {"script": source, "args": list(args)})

    def find(self, css):
        found = self._session("POST", "/elements", {"using": "css selector", "value": css})
        return [item[ELEMENT] for item in found]

    def find_xpath(self, xpath):
        found = self._session("POST", "/elements", {"using": "xpath", "value": xpath})
        return [item[ELEMENT] for item in found]

    def button(self, label, timeout=30, enabled=True):
        """The visible button whose text or accessible name is `label` (waiting for it to be enabled)."""
        xpath = (
            f"//button[normalize-space(.)={_xpath_text(label)} or @aria-label={_xpath_text(label)}"
            f" or @title={_xpath_text(label)}]"
        )

        def ready():
            for element in self.find_xpath(xpath):
                if not self._session("GET", f"/element/{element}/displayed"):
                    continue
                if enabled and not self._session("GET", f"/element/{element}/enabled"):
                    continue
                return element
            return None

        return wait_for(f'the button "{label}"', ready, timeout=timeout)

    def click(self, element):
        self._session("POST", f"/element/{element}/click")

    def click_at(self, element, dx, dy):
        """A real pointer click at an offset from the element's centre."""
        origin = {ELEMENT: element}
        self._session(
            "POST",
            "/actions",
            {
                "actions": [
                    {
                        "type": "pointer",
                        "id": "mouse",
                        "parameters": {"pointerType": "mouse"},
                        "actions": [
                            {"type": "pointerMove", "origin": origin, "x": dx, "y": dy},
                            {"type": "pointerDown", "button": 0},
                            {"type": "pointerUp", "button": 0},
                        ],
                    }
                ]
            },
        )

    def click_closing(self, element):
        """Clicks something that takes the page away (closing the window): the driver may answer
        that the window is gone."""
        try:
            self.click(element)
        except Failure as error:
            if "no such window" not in str(error):
                raise

    def follow_window(self, timeout=30):
        """Switches the session to the program's window after it was built again (from the tray)."""
        handles = wait_for(
            "the program's window for the driver", lambda: self._session("GET", "/window/handles"), timeout=timeout
        )
        self._session("POST", "/window", {"handle": handles[-1]})
        wait_for("the page", lambda: self.script("return !!document.querySelector('.app, #root > *')"), timeout=timeout)

    def click_button(self, label, timeout=30):
        def clicked():
            # A toast or a closing dialog may lie over the button for a moment: tried again.
            self.click(self.button(label, timeout=timeout))
            return True

        wait_for(f'a click on "{label}"', clicked, timeout=timeout)

    def type_into(self, element, text):
        """Replaces the field's value by typing, as `replace_text` does. WebDriver's clear is not
        used: it empties what the screen shows but not the page's own value, so a redraw between
        the clear and the keys brings the old value back and the keys are added to it."""
        self.replace_text(element, text)

    def replace_text(self, element, text):
        """Selects the field's text with Ctrl+A and types over it, as a person would. The field
        keeps the focus throughout (WebDriver's clear takes it away, which commits or cancels a
        field that saves when it loses the focus), and what it holds is the page's own value."""
        self._session("POST", f"/element/{element}/value", {"text": "\ue009a"})  # Ctrl+A
        self._session("POST", f"/element/{element}/value", {"text": text})

    def text(self, element):
        return self._session("GET", f"/element/{element}/text")

    def toasts(self, kind=None):
        """The texts of the toasts shown, of one kind ("error", "success", "info") or all."""
        selector = f".toast.toast-{kind} .toast-message" if kind else ".toast .toast-message"
        return self.script("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent)", selector)

    def page_text(self):
        return self.script("return document.body ? document.body.innerText : ''")

    def wait_text(self, text, timeout=30):
        return wait_for(f'"{text}" on the page', lambda: text in self.page_text(), timeout=timeout)

    def attribute(self, element, name):
        return self._session("GET", f"/element/{element}/attribute/{name}")


def _port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def _xpath_text(text):
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    parts = text.split("'")
    return "concat(" + ', "\'", '.join(f"'{p}'" for p in parts) + ")"


def probe_seconds(path):
    done = subprocess.run(
        [
            need("ffprobe"),
            "-v",
            "error",
            "-show_entries",
            "format=duration",
            "-of",
            "default=noprint_wrappers=1:nokey=1",
            path,
        ],
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        raise Failure(f"ffprobe could not read {path}: {done.stderr.strip()}")
    return float(done.stdout.strip())


def run_scenarios(scenarios, argv=None):
    """Command line: <kivo binary> <artifacts folder> <scenario>; runs one scenario, leaving a
    screenshot of the screen and the program's log in the artifacts folder when it fails."""
    argv = argv or sys.argv
    if len(argv) != 4 or argv[3] not in scenarios:
        print(f"usage: {argv[0]} <kivo> <artifacts folder> <{'|'.join(scenarios)}>", file=sys.stderr)
        return 2
    binary, artifacts, name = os.path.abspath(argv[1]), os.path.abspath(argv[2]), argv[3]
    TEST_NAME["name"] = f"e2e_{name}"
    started = time.monotonic()
    try:
        desktop = Desktop(artifacts=artifacts, name=name)
        desktop.__enter__()
    except Failure as error:
        print(f"FAILED {name}: the desktop did not start: {error}", file=sys.stderr)
        desktop.__exit__(None, None, None)
        raise
    with contextlib.ExitStack() as cleanup:
        cleanup.push(desktop)
        context = {"desktop": desktop, "binary": binary, "apps": []}
        try:
            scenarios[name](desktop, binary, context)
        except Exception as error:
            shot = desktop.screenshot(os.path.join(artifacts, f"e2e-{name}-failed.png"))
            print(f"FAILED {name}: {error}", file=sys.stderr)
            print(f"screenshot: {shot}", file=sys.stderr)
            for app in context["apps"]:
                print(f"--- kivo output ({app.log_path}) ---\n{app.log_text()}", file=sys.stderr)
                with contextlib.suppress(Exception):
                    print(f"--- toasts on the page: {app.toasts()}", file=sys.stderr)
            print(f"--- the program's log ---\n{desktop.program_log()[-6000:]}", file=sys.stderr)
            raise
        finally:
            for app in context["apps"]:
                with contextlib.suppress(Exception):
                    app.quit()
    crashes = [app.crash_found for app in context["apps"] if app.crash_found]
    if crashes:
        print(f"FAILED {name}: the program crashed: {crashes}", file=sys.stderr)
        raise Failure(f"the program crashed: {crashes}")
    print(f"passed {name} in {time.monotonic() - started:.1f} s")
    return 0
