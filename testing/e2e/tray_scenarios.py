"""Scenarios of the tray: closed to the tray while capturing, a desktop without a tray, notices told while in the tray."""
import json
import os
import re
import subprocess

from desktop import Failure, probe_seconds, record_crash, stop, wait_for
from media import seeded_clip
from page import (
    CLIP_SECONDS,
    buffered_seconds,
    kivo_windows,
    library_items,
    our_ffmpeg,
    scenario,
    set_clip_length,
    start_app,
    start_capture,
    tray_buffered_seconds,
    xdotool,
)


@scenario
def tray(desktop, binary, context):
    """Closed to the tray while capturing: capture goes on, the save hotkey still saves (a "Clip
    saved" notification), "Open Kivo" brings the window back, and "Quit" while recording keeps the
    recording and leaves no FFmpeg behind."""
    desktop.start_test_picture()
    desktop.start_tray_host()
    app = start_app(context)
    tray = desktop.tray()
    set_clip_length(app, CLIP_SECONDS)
    start_capture(app)
    wait_for("the buffer to pass the clip length", lambda: buffered_seconds(app) >= CLIP_SECONDS + 2, timeout=60)

    # The window's own close button (close to the tray is on by default).
    app.click_closing(app.button("Close"))
    wait_for("the window gone to the tray", lambda: not kivo_windows(desktop), timeout=30)
    hidden_at = wait_for(
        "the buffer's length on the tray",
        lambda: tray_buffered_seconds(tray) >= 0 and tray_buffered_seconds(tray),
        timeout=20,
    )
    wait_for("segments arriving while hidden", lambda: tray_buffered_seconds(tray) >= hidden_at + 3, timeout=60)

    xdotool(desktop, "key", "--clearmodifiers", "alt+shift+F9")
    print(f"the tray before the hotkey's save: {tray.tooltip()}", flush=True)
    note = wait_for(
        'a "Clip saved" notification',
        lambda: [n for n in desktop.read_notifications() if n.get("summary") == "Clip saved"],
        timeout=60,
    )[0]
    items = wait_for("the hotkey's clip in library.json", lambda: library_items(desktop), timeout=20)
    if len(items) != 1 or items[0]["title"] not in note.get("body", ""):
        raise Failure(f"the notification {note} should name the one clip in library.json: {items}")
    seconds = probe_seconds(items[0]["path"])
    if abs(seconds - CLIP_SECONDS) > 1.0:
        raise Failure(f"the hotkey's clip lasts {seconds:.2f} s; asked for {CLIP_SECONDS} s")

    tray.click("Open Kivo")
    wait_for("the window back", lambda: kivo_windows(desktop), timeout=30)
    app.follow_window()
    app.click_button("Record")
    app.button("Stop recording", timeout=30)
    wait_for("the recording on the tray", lambda: re.search(r"recording [1-9]\d* s", tray.tooltip()), timeout=30)

    if not our_ffmpeg(desktop):
        raise Failure("no FFmpeg found grabbing this screen while recording; the check after Quit would prove nothing")
    tray.click("Quit")
    try:
        code = app.process.wait(90)
    except subprocess.TimeoutExpired:
        # A hang at the exit is no timing a retry may absorb.
        stop(app.process, grace=1)
        record_crash("kivo did not end within 90 s after the tray's Quit (killed)")
    if code != 0:
        raise Failure(f"the program ended with {code} after the tray's Quit")
    recordings = [i for i in library_items(desktop) if i["kind"] == "recording"]
    if len(recordings) != 1 or not os.path.exists(recordings[0]["path"]):
        raise Failure(f"library.json should hold the recording: {library_items(desktop)}")
    if probe_seconds(recordings[0]["path"]) < 1:
        raise Failure("the recording kept is empty")
    # FFmpeg ends on its parent's death signal, which can take a moment on a busy machine.
    wait_for("no FFmpeg left", lambda: not our_ffmpeg(desktop), timeout=30)


@scenario
def no_tray(desktop, binary, context):
    """A desktop without a tray (no status-notifier watcher), close and minimise to the tray on (the
    defaults): minimising only minimises (the window comes back from the task bar, the same page),
    and closing the window while capturing and recording quits as Quit does: the recording is kept,
    no FFmpeg is left, the program ends with 0, and nothing tells of a tray that is not there."""
    desktop.start_test_picture()
    app = start_app(context)
    wait_for(
        "the missing tray noticed",
        lambda: "no tray icon: no StatusNotifierWatcher" in desktop.program_log(),
        timeout=30,
    )
    start_capture(app)
    app.click_button("Record")
    app.button("Stop recording", timeout=30)
    recording_from = buffered_seconds(app)
    wait_for("a few seconds recorded", lambda: buffered_seconds(app) >= recording_from + 3, timeout=60)

    window = wait_for("the window", lambda: kivo_windows(desktop), timeout=30)[0]
    xdotool(desktop, "windowminimize", "--sync", window)
    wait_for("the window minimised", lambda: not kivo_windows(desktop), timeout=30)
    xdotool(desktop, "windowactivate", "--sync", window)
    wait_for("the same window back from the task bar", lambda: kivo_windows(desktop) == [window], timeout=30)
    if "to the tray" in desktop.program_log():
        raise Failure("with no tray the window must not go to the tray")
    app.button("Stop recording", timeout=10)  # the same page, still recording

    if not our_ffmpeg(desktop):
        raise Failure(
            "no FFmpeg found grabbing this screen while recording; the check after closing would prove " "nothing"
        )
    close = app.button("Close")
    try:
        app.click_closing(close)
    except Failure as error:
        # The driver may lose the page in the middle of the click, as the window and the program go;
        # whether the click took is told by the program's end below.
        print(f"the close click answered: {error}", flush=True)
    try:
        code = app.process.wait(90)
    except subprocess.TimeoutExpired:
        stop(app.process, grace=1)
        raise Failure("the program did not end within 90 s of closing its window with no tray to keep it in")
    if code != 0:
        raise Failure(f"the program ended with {code} after its window was closed")
    if "no tray icon to keep Kivo in: closing the window quits" not in desktop.program_log():
        raise Failure("the log should say why closing quit")
    recordings = [i for i in library_items(desktop) if i["kind"] == "recording"]
    if len(recordings) != 1 or not os.path.exists(recordings[0]["path"]):
        raise Failure(f"library.json should hold the recording: {library_items(desktop)}")
    if probe_seconds(recordings[0]["path"]) < 1:
        raise Failure("the recording kept is empty")
    told = [n for n in desktop.read_notifications() if n.get("summary") == "Kivo is still running"]
    if told:
        raise Failure(f"no tray notice without a tray: {told}")
    wait_for("no FFmpeg left", lambda: not our_ffmpeg(desktop), timeout=30)


@scenario
def told_in_tray(desktop, binary, context):
    """Started at login into the tray (no window, no page) with a damaged library.json beside a good
    copy: the first save opens the library, and its repair is told in a notification, since no page
    is there to show it."""
    library, video, item = seeded_clip(desktop, "Kept clip", 2, "01JBZ0000000000000000000TR")
    with open(os.path.join(library, "library.json"), "w", encoding="utf-8") as f:
        f.write('{"version": 1, "items": [ junk')
    with open(os.path.join(library, "library.json.bak"), "w", encoding="utf-8") as f:
        json.dump({"version": 1, "items": [item]}, f)
    os.makedirs(desktop.config_dir)
    with open(os.path.join(desktop.config_dir, "settings.json"), "w", encoding="utf-8") as f:
        json.dump({"clipSeconds": 2}, f)
    desktop.start_test_picture()
    desktop.start_tray_host()
    app = start_app(context, args=["--autostart"], attach=False)
    tray = desktop.tray()
    tray.click("Start capture")
    wait_for("a few seconds in the buffer", lambda: tray_buffered_seconds(tray) >= 4, timeout=60)
    if kivo_windows(desktop):
        raise Failure("a start at login should stay in the tray")
    xdotool(desktop, "key", "--clearmodifiers", "alt+shift+F9")
    wait_for(
        'a "Clip saved" notification',
        lambda: [n for n in desktop.read_notifications() if n.get("summary") == "Clip saved"],
        timeout=60,
    )
    told = wait_for(
        "a notification about library.json",
        lambda: [n for n in desktop.read_notifications() if "library.json could not be read" in n.get("body", "")],
        timeout=30,
    )
    if len(told) != 1 or "restored the last saved copy" not in told[0]["body"]:
        raise Failure(f"the repair should be told once: {desktop.read_notifications()}")
    kept = library_items(desktop)
    if len(kept) != 2 or item["id"] not in [i["id"] for i in kept]:
        raise Failure(f"library.json should hold the restored clip and the new one: {library_items(desktop)}")
    app.quit()
