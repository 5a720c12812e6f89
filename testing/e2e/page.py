"""Helpers the scenarios share for driving the page, the window and the desktop around it."""
import contextlib
import json
import os
import re
import subprocess
import time

from desktop import App, Failure, wait_for

# Every scenario, by its name: the module of each area marks its scenarios with `@scenario`, and
# the name of the function is the scenario's name (CTest's e2e_<name>).
SCENARIOS = {}


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


CLIP_SECONDS = 5


def start_app(context, **kwargs):
    app = App(context["desktop"], context["binary"], **kwargs)
    context["apps"].append(app)
    app.start()
    return app


def library_items(desktop):
    path = desktop.find_library_json()
    if not path:
        return []
    with open(path, encoding="utf-8") as f:
        return json.load(f)["items"]


def buffered_seconds(app):
    value = app.script(
        "const bar = document.querySelector('[aria-label=\"Replay buffer fill\"]');"
        "return bar ? Number(bar.getAttribute('aria-valuenow')) : -1"
    )
    return value if value is not None else -1


def set_clip_length(app, seconds):
    # The field takes a value once the settings have arrived; typed earlier, the value is reset.
    def typed():
        field = app.find("#capture-clip-seconds")
        if not field:
            return False
        app.type_into(field[0], f"{seconds}\ue007")  # Enter commits it
        time.sleep(1)
        return app.find_xpath(f"//button[normalize-space(.)='Save last {seconds} s']")

    wait_for(f"the clip length of {seconds} s", typed, timeout=40)


def xdotool(desktop, *args):
    done = subprocess.run(["xdotool", *args], env=desktop.env(), capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise Failure(f"xdotool {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


def toast_texts(app):
    return app.toasts()


def start_capture(app):
    """Clicks "Start capture" and waits for capture to run; an error shown on the way fails at once,
    except FFmpeg's first picture coming late on an overloaded machine, where a person would click
    again (once)."""
    tries = [1]
    app.click_button("Start capture")

    def running():
        if app.find_xpath("//button[normalize-space(.)='Stop capture']"):
            return True
        errors = app.toasts("error")
        if errors and tries[0] < 2 and all("produced no video within" in e for e in errors):
            print(f"capture started late, clicking again: {errors}", flush=True)
            tries[0] += 1
            app.script("document.querySelectorAll('.toast .toast-close').forEach(b => b.click()); return 1")
            app.click_button("Start capture")
            return False
        if errors:
            raise Failure(f"capture did not start: {errors}")
        return False

    wait_for("capture to run", running, timeout=30)


def settings_file(desktop):
    with open(os.path.join(desktop.config_dir, "settings.json"), encoding="utf-8") as f:
        return json.load(f)


def open_view(app, label):
    element = wait_for(
        f'the menu entry "{label}"',
        lambda: app.find_xpath(f"//nav[@aria-label='Main']//button[starts-with(@title, '{label} (')]"),
    )
    app.click(element[0])


def labelled_control(app, label):
    """The control a visible <label> names (through its for= attribute)."""

    def find():
        found = app.find_xpath(f"//label[normalize-space(.)='{label}' and @for]")
        if not found:
            return None
        target = app.attribute(found[0], "for")
        return app.find_xpath(f"//*[@id='{target}']")

    return wait_for(f'the field "{label}"', find)[0]


def type_when_ready(app, css, text, clear=True):
    """Types into the element `css` finds, finding it again while the page re-renders it."""

    def typed():
        found = app.find(css)
        if not found:
            return False
        if clear:
            app.type_into(found[0], text)
        else:
            app._session("POST", f"/element/{found[0]}/value", {"text": text})
        return True

    wait_for(f"typing into {css}", typed, timeout=20)


def save_in_file_dialog(desktop, title, path):
    """Types a full path into the desktop's save dialog titled `title` and confirms it."""
    window = xdotool(desktop, "search", "--sync", "--onlyvisible", "--name", f"^{title}$").split()[0]
    xdotool(desktop, "windowactivate", "--sync", window)
    xdotool(desktop, "key", "--clearmodifiers", "ctrl+a")
    xdotool(desktop, "type", "--clearmodifiers", path)
    xdotool(desktop, "key", "--clearmodifiers", "Return")
    wait_for(
        "the save dialog to close",
        lambda: not subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=desktop.env(), capture_output=True
        ).stdout.strip(),
        timeout=20,
    )


def wait_for_link_shown(app, desktop, title, link):
    """The upload's link on the clip: in library.json and in the details panel."""
    wait_for(
        "the link in library.json",
        lambda: link in [u["url"] for u in library_by_title(desktop)[title]["uploads"]],
        timeout=20,
    )
    wait_for(
        "the link in the details",
        lambda: app.find_xpath(
            f"//aside[@aria-label='Details']//*[contains(@class, 'detail-url') and normalize-space(.)={json.dumps(link)}]"
        ),
        timeout=20,
    )


def library_by_title(desktop):
    return {i["title"]: i for i in library_items(desktop)}


def kivo_windows(desktop):
    done = subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "^Kivo$"], env=desktop.env(), capture_output=True, text=True
    )
    return done.stdout.split()


def our_ffmpeg(desktop):
    """FFmpeg processes grabbing this test's screen: x11grab's input is "-i <display>+X,Y" (other tests'
    FFmpeg may well name ":N" in a filter or a time)."""
    pattern = f"ffmpeg.* -i {re.escape(desktop.display)}(\\.[0-9]+)?\\+[0-9]"
    done = subprocess.run(["pgrep", "-a", "-f", pattern], capture_output=True, text=True)
    return done.stdout.strip()


def tray_buffered_seconds(tray):
    found = re.search(r"buffering \((\d+) s\)", tray.tooltip())
    return int(found.group(1)) if found else -1


def dialog_button(app, label, timeout=30):
    """The enabled button `label` in the open dialog (a button behind it may carry the same text)."""

    def ready():
        for element in app.find_xpath(f"//*[@role='dialog']//button[normalize-space(.)={json.dumps(label)}]"):
            if app._session("GET", f"/element/{element}/enabled"):
                return element
        return None

    return wait_for(f'the button "{label}" in the dialog', ready, timeout=timeout)


def open_dialog(app, label):
    """Clicks the button and waits for its dialog, clicking again when none opened: on a busy
    machine the page may still be moving (a status line that arrives, a section that grows) while
    the click lands, and a person would find nothing opened and click again."""

    def opened():
        if not app.find("[role=dialog]"):
            with contextlib.suppress(Failure):  # the dialog came meanwhile and lies over the button
                app.click_button(label, timeout=5)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not app.find("[role=dialog]"):
                time.sleep(0.2)
        return app.find("[role=dialog]")

    wait_for(f'the dialog of "{label}"', opened, timeout=40)


def dialog_field(app, label):
    return wait_for(
        f'the field "{label}"',
        lambda: app.find_xpath(
            f"//*[@role='dialog']//label[starts-with(normalize-space(.), {json.dumps(label)})]//input"
        ),
    )[0]


def save_buttons_disabled(app):
    return app.script(
        "const b = [...document.querySelectorAll('button')].filter(e => /^Save last /.test("
        "e.textContent.trim())); return b.length > 0 && b.every(e => e.disabled)"
    )


def capture_states(app, tray):
    """One look at the page (the header's label and time, the side bar's chip) and then the tray."""
    page = app.script(
        "const t = (css) => { const e = document.querySelector(css); return e ? e.textContent : ''; };"
        "return [t('.capture-header .capture-label'), t('.capture-header .capture-time'),"
        "t('.status-chip .status-text'), t('.status-chip .status-time')]"
    )
    return {"label": page[0], "time": page[1], "chip": page[2], "chip_time": page[3], "tray": tray.tooltip()}


def clock_seconds(text):
    found = re.match(r"(\d+):(\d\d)", text or "")
    return int(found.group(1)) * 60 + int(found.group(2)) if found else -1
