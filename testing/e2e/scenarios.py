#!/usr/bin/python3
"""End-to-end scenarios: the real program in its real window, driven through its page.

Usage: scenarios.py <kivo binary> <artifacts folder> <scenario>  (inside dbus-run-session)
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import App, Failure, probe_seconds, run_scenarios, wait_for  # noqa: E402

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
    value = app.script("const bar = document.querySelector('[aria-label=\"Replay buffer fill\"]');"
                       "return bar ? Number(bar.getAttribute('aria-valuenow')) : -1")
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


def toast_texts(app):
    return app.script("return [...document.querySelectorAll('.toast .toast-message')].map(e => e.textContent)")


def capture_and_save(desktop, binary, context):
    """Start capture from the page, wait for a few seconds in the buffer, save: a toast, the clip in
    the last-saved panel with its thumbnail, in library.json, and the file as long as asked."""
    desktop.start_test_picture()
    app = start_app(context)
    set_clip_length(app, CLIP_SECONDS)
    app.click_button("Start capture")
    app.button("Stop capture", timeout=30)
    wait_for("the buffer to pass the clip length", lambda: buffered_seconds(app) >= CLIP_SECONDS + 2, timeout=60)
    app.click_button(f"Save last {CLIP_SECONDS} s")

    toast = wait_for('a "Clip saved" toast',
                     lambda: [t for t in toast_texts(app) if t.startswith("Clip saved")], timeout=60)[0]
    items = wait_for("the clip in library.json", lambda: library_items(desktop), timeout=20)
    if len(items) != 1 or items[0]["kind"] != "clip":
        raise Failure(f"library.json should hold one clip: {items}")
    item = items[0]
    seconds = probe_seconds(item["path"])
    if abs(seconds - CLIP_SECONDS) > 1.0:
        raise Failure(f"the clip lasts {seconds:.2f} s; asked for {CLIP_SECONDS} s")
    if f"{round(item['durationSeconds'])} s" not in toast:
        raise Failure(f'the toast "{toast}" does not match the clip of {item["durationSeconds"]} s')

    # The "Clip saved" dialog: the clip's title and its thumbnail, drawn through the asset scheme.
    dialog = "//*[@role='dialog' and .//*[normalize-space(.)='Clip saved']]"
    wait_for('the "Clip saved" dialog with the clip', lambda: app.find_xpath(
        f"{dialog}//*[normalize-space(.)={json.dumps(item['title'])}]"), timeout=20)
    wait_for("the thumbnail drawn", lambda: app.script(
        "const d = [...document.querySelectorAll('[role=dialog]')].find(e => e.textContent.includes('Clip saved'));"
        "const i = d && d.querySelector('img');"
        "return !!i && i.complete && i.naturalWidth > 0"), timeout=20)
    app.click_button("Done")

    app.click_button("Stop capture")
    app.button("Start capture", timeout=30)


def first_run_without_ffmpeg(desktop, binary, context):
    """No FFmpeg on PATH and none in the settings: the first-run card with the Linux steps; with
    FFmpeg put back, "Check again" finds it and the Capture view shows."""
    tools = os.path.join(desktop.root, "tools")
    os.makedirs(tools)
    app = start_app(context, path=tools)
    app.wait_text("Install FFmpeg to start capturing")
    linux = app.button("Linux")
    app.click(linux)
    app.wait_text("sudo apt install ffmpeg")
    if app.find_xpath("//button[normalize-space(.)='Start capture']"):
        raise Failure("the Capture view shows without FFmpeg")

    app.click_button("Check again")
    wait_for('"FFmpeg still not found."', lambda: "FFmpeg still not found." in toast_texts(app))

    for tool in ("ffmpeg", "ffprobe"):
        os.symlink(f"/usr/bin/{tool}", os.path.join(tools, tool))
    app.click_button("Check again")
    app.button("Start capture", timeout=30)
    if "Install FFmpeg to start capturing" in app.page_text():
        raise Failure("the first-run card stays after FFmpeg was found")


def restart_in_place(desktop, binary, context):
    """The page asks the shell to restart the program: the placement is saved on the way out and the
    same process starts the program again in place, without handing over to itself: a second start
    in the log, the same process, its window back."""
    app = start_app(context)
    pid = app.process.pid
    state = os.path.join(desktop.config_dir, "window-state.json")
    # On this small screen the window opens maximised; un-maximised, its placement is known.
    app.script("window.webkit.messageHandlers.kivo.postMessage({cmd: 'plugin:window|toggle_maximize', args: {}});"
               "return 1")
    wait_for("a placement on record", lambda: os.path.exists(state), timeout=30)
    time.sleep(1.5)  # past the spacing of saves, so no late save of the move rewrites the file
    os.remove(state)
    # The driver's session ends with the process image, so its answer may not come back.
    try:
        app.script("setTimeout(() => window.webkit.messageHandlers.kivo.postMessage({cmd: 'plugin:process|restart'}), 100);"
                   "return 1")
    except Failure:
        pass
    wait_for("the program's second start",
             lambda: app._alive() and app.log_text().count("engine initialised") == 2, timeout=90)
    if app.process.pid != pid:
        raise Failure("the program should start again in the same process")
    if not os.path.exists(state):
        raise Failure("the placement was not saved before the restart")
    wait_for("the window after the restart", lambda: app.log_text().count("window created") == 2, timeout=60)


SCENARIOS = {
    "capture_save": capture_and_save,
    "first_run": first_run_without_ffmpeg,
    "restart": restart_in_place,
}

if __name__ == "__main__":
    try:
        sys.exit(run_scenarios(SCENARIOS))
    except Failure:
        sys.exit(1)
