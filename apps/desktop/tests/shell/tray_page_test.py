#!/usr/bin/python3
"""The tray and the page together: the real program in its real window, its page driven through
WebKit's WebDriver, on a private screen with openbox and the fake notification server.

Usage: tray_page_test.py <kivo binary> <artifacts folder> <scenario>  (inside dbus-run-session)
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "e2e"))
from desktop import App, Failure, need, run_scenarios, wait_for  # noqa: E402


def log_text(desktop):
    path = os.path.join(desktop.home, ".local", "share", "io.kivo.app", "logs", "Kivo.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def x(desktop, *args):
    return subprocess.run(list(args), env=desktop.env(), capture_output=True, text=True, timeout=30)


def kivo_window(desktop):
    found = x(desktop, "xdotool", "search", "--onlyvisible", "--name", "^Kivo$").stdout.split()
    return found[0] if found else None


def window_state(desktop, window):
    """ "IsViewable", "IsUnMapped", or None once the X window is gone."""
    info = x(desktop, "xwininfo", "-id", window)
    if info.returncode != 0:
        return None
    for line in info.stdout.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return "unknown"


def start_app(context, **kwargs):
    app = App(context["desktop"], context["binary"], **kwargs)
    context["apps"].append(app)
    app.start()
    return app


def write_settings(desktop, settings):
    os.makedirs(desktop.config_dir, exist_ok=True)
    with open(os.path.join(desktop.config_dir, "app-settings.json"), "w", encoding="utf-8") as f:
        json.dump(settings, f)


def open_in_file_dialog(desktop, title, path):
    """Types a full path into the location field of the desktop's open dialog titled `title` and
    confirms it."""
    found = wait_for(
        f'the dialog "{title}"',
        lambda: x(desktop, "xdotool", "search", "--onlyvisible", "--name", f"^{title}$").stdout.split(),
    )
    x(desktop, "xdotool", "windowactivate", "--sync", found[0])
    x(desktop, "xdotool", "key", "--clearmodifiers", "ctrl+l")
    x(desktop, "xdotool", "type", "--clearmodifiers", path)
    x(desktop, "xdotool", "key", "--clearmodifiers", "Return")
    wait_for(
        "the open dialog to close",
        lambda: not x(desktop, "xdotool", "search", "--onlyvisible", "--name", f"^{title}$").stdout.strip(),
        timeout=20,
    )


def job_keeps_window(desktop, binary, context):
    """closeToTray on, a page job running (an import whose probe the test holds back): closing only
    hides the window; once the job ends the window is released, with its one log line."""
    write_settings(desktop, {"closeToTray": True, "minimizeToTray": False})
    video = os.path.join(desktop.root, "held.mp4")
    subprocess.run(
        [
            need("ffmpeg"),
            "-v",
            "error",
            "-f",
            "lavfi",
            "-i",
            "testsrc2=size=320x240:rate=10",
            "-t",
            "1",
            "-pix_fmt",
            "yuv420p",
            video,
        ],
        check=True,
        timeout=60,
    )
    # The real FFmpeg, beside an ffprobe that waits for the test's word before it probes held.mp4.
    tools = os.path.join(desktop.root, "tools")
    os.makedirs(tools)
    holding, release = os.path.join(desktop.root, "holding"), os.path.join(desktop.root, "release")
    os.symlink(need("ffmpeg"), os.path.join(tools, "ffmpeg"))
    with open(os.path.join(tools, "ffprobe"), "w", encoding="utf-8") as f:
        f.write(
            "#!/bin/sh\n"
            f'case "$*" in *held.mp4*) : > "{holding}"; while [ ! -e "{release}" ]; do sleep 0.1; done;; esac\n'
            f'exec {need("ffprobe")} "$@"\n'
        )
    os.chmod(os.path.join(tools, "ffprobe"), 0o755)

    # A tray to hide in (without one, closing the window quits).
    desktop.start_tray_host()
    app = start_app(context, path=tools + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    window = wait_for("the window", lambda: kivo_window(desktop))
    wait_for("the tray icon", lambda: "][kivo_lib][INFO] tray icon registered as " in log_text(desktop))
    # Imported as the user does it: the Library's import dialog (the program reads no file the page
    # names unless a dialog or a drop handed it over).
    library = wait_for(
        'the menu entry "Library"',
        lambda: app.find_xpath("//nav[@aria-label='Main']//button[starts-with(@title, 'Library (')]"),
    )
    app.click(library[0])
    app.click_button("Import videos")
    open_in_file_dialog(desktop, "Import videos", video)
    wait_for("the import to reach ffprobe", lambda: os.path.exists(holding))

    x(desktop, "xdotool", "windowactivate", "--sync", window)
    x(desktop, "xdotool", "key", "alt+F4")
    wait_for(
        "the window hidden",
        lambda: "][kivo_lib::window][INFO] window hidden to the tray (kept: a UI job is "
        "running)\n" in log_text(desktop),
    )
    # The log line comes before the X server has seen the unmap.
    wait_for("the window kept, unmapped", lambda: window_state(desktop, window) == "IsUnMapped")
    if "released" in log_text(desktop) or "releasing" in log_text(desktop):
        raise Failure("nothing is released while the job runs")

    open(release, "w").close()
    wait_for("the import in library.json", lambda: library_kinds(desktop) == ["import"], timeout=60)
    line = "][kivo_lib::window][INFO] UI jobs finished while hidden; releasing the window\n"
    wait_for("the release logged", lambda: line in log_text(desktop))
    wait_for("the X window gone", lambda: window_state(desktop, window) is None)
    if log_text(desktop).count("UI jobs finished while hidden") != 1:
        raise Failure("the release is logged once")
    told = [n for n in desktop.read_notifications() if n["summary"] == "Kivo is still running"]
    if len(told) != 1:
        raise Failure(f"the tray notice shows once: {desktop.read_notifications()}")
    code = app.quit()
    if code != 0:
        raise Failure(f"kivo ended with {code}")


def library_kinds(desktop):
    path = desktop.find_library_json()
    if not path:
        return []
    with open(path, encoding="utf-8") as f:
        return [item["kind"] for item in json.load(f)["items"]]


def save_while_idle(desktop, binary, context):
    """The save hotkey with capture idle: the failure in the log, as a notification and in the page."""
    app = start_app(context)
    wait_for("the program set up", lambda: "][kivo_lib][INFO] ffmpeg: " in log_text(desktop))
    # The page listens for events once it has asked for its pending action; a warning sent before
    # that would reach no page.
    wait_for("the page listening", lambda: "pending UI action taken" in log_text(desktop))
    x(desktop, "xdotool", "key", "--clearmodifiers", "alt+shift+F9")
    line = "][kivo_lib::actions][WARN] SaveClip failed: Capture is not running.\n"
    wait_for("the failure logged", lambda: line in log_text(desktop), timeout=60)
    shown = wait_for("the notification", lambda: [n for n in desktop.read_notifications() if n["summary"] == "Kivo"])
    if [n["body"] for n in shown] != ["Capture is not running."]:
        raise Failure(f"one notification, the error as its body: {shown}")
    wait_for(
        "the warning on the Capture page",
        lambda: app.script(
            "return [...document.querySelectorAll('.capture-warnings [role=alert]')].map(e => e.textContent)"
        )
        == ["Capture is not running."],
    )
    if log_text(desktop).count("SaveClip failed") != 1:
        raise Failure("one failure, told once")
    code = app.quit()
    if code != 0:
        raise Failure(f"kivo ended with {code}")


SCENARIOS = {
    "job_keeps_window": job_keeps_window,
    "save_while_idle": save_while_idle,
}

if __name__ == "__main__":
    try:
        sys.exit(run_scenarios(SCENARIOS))
    except Failure:
        sys.exit(1)
