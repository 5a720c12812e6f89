"""Scenarios of Settings and the first run: FFmpeg missing, settings kept across a restart, damaged files, unsaved changes."""
import contextlib
import json
import os
import time

from desktop import ELEMENT as ELEMENT_KEY
from desktop import Failure, wait_for
from media import seeded_clip
from page import (
    buffered_seconds,
    dialog_button,
    kivo_windows,
    labelled_control,
    open_view,
    scenario,
    set_clip_length,
    settings_file,
    start_app,
    start_capture,
    toast_texts,
    xdotool,
)


@scenario
def first_run(desktop, binary, context):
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


@scenario
def settings_restart(desktop, binary, context):
    """Clip length and frame rate changed in Settings with capture stopped and saved: after a
    restart settings.json and the page agree; while capturing the frame rate is locked."""
    app = start_app(context)
    open_view(app, "Settings")
    frame_rate = labelled_control(app, "Frame rate")
    app.click(
        wait_for(
            "the 30 fps choice",
            lambda: app.find_xpath(f"//select[@id={json.dumps(app.attribute(frame_rate, 'id'))}]/option[@value='30']"),
        )[0]
    )
    clip = wait_for("the clip length field", lambda: app.find_xpath("//input[@aria-label='Default clip length']"))[0]
    app.type_into(clip, "20\ue007")
    app.click_button("Save changes")
    wait_for(
        "settings.json with the new values",
        lambda: os.path.exists(os.path.join(desktop.config_dir, "settings.json"))
        and settings_file(desktop).get("fps") == 30
        and settings_file(desktop).get("clipSeconds") == 20,
    )
    app.quit()

    app = start_app(context)
    open_view(app, "Settings")
    wait_for(
        "the frame rate read back",
        lambda: app.script("return arguments[0].value", {ELEMENT_KEY: labelled_control(app, "Frame rate")}) == "30",
    )
    wait_for(
        "the clip length read back",
        lambda: app.script(
            "const f = document.querySelector('input[aria-label=\"Default clip length\"]'); return f && f.value"
        )
        == "20",
    )
    stored = settings_file(desktop)
    if stored.get("fps") != 30 or stored.get("clipSeconds") != 20:
        raise Failure(
            f"settings.json lost the values after the restart: fps {stored.get('fps')}, "
            f"clip {stored.get('clipSeconds')}"
        )

    open_view(app, "Capture")
    app.button("Save last 20 s", timeout=30, enabled=False)
    start_capture(app)
    open_view(app, "Settings")
    app.wait_text("Capture is running: display, video, audio and FFmpeg settings are locked until you stop it.")
    wait_for(
        "the frame rate locked",
        lambda: not app._session("GET", f"/element/{labelled_control(app, 'Frame rate')}/enabled"),
    )
    open_view(app, "Capture")
    app.click_button("Stop capture")
    app.button("Start capture", timeout=30)


@scenario
def damaged_files(desktop, binary, context):
    """Junk in settings.json and library.json with good .bak copies: the program opens, tells the
    user once, and keeps everything the copies held."""
    os.makedirs(desktop.config_dir)
    library, video, item = seeded_clip(desktop, "Kept clip", 2, "01JBZ0000000000000000000AA")
    files = {
        os.path.join(desktop.config_dir, "settings.json"): '{"clipSeconds": 20, "fps": 30,,, junk',
        os.path.join(desktop.config_dir, "settings.json.bak"): json.dumps({"clipSeconds": 20, "fps": 30}),
        os.path.join(library, "library.json"): '{"version": 1, "items": [ junk',
        os.path.join(library, "library.json.bak"): json.dumps({"version": 1, "items": [item]}),
    }
    for path, text in files.items():
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    app = start_app(context)
    app.button("Save last 20 s", timeout=30, enabled=False)
    notes = wait_for("a notification about the damaged files", desktop.read_notifications, timeout=20)
    time.sleep(2)  # every note of the start-up has arrived
    notes = desktop.read_notifications()
    told = [n for n in notes if "settings.json could not be read" in n.get("body", "")]
    if len(told) != 1 or "restored the last saved copy" not in told[0]["body"]:
        raise Failure(f"the user should be told once that settings.json was restored: {notes}")
    stored = settings_file(desktop)
    if stored.get("clipSeconds") != 20 or stored.get("fps") != 30:
        raise Failure(f"settings.json was not restored from its copy: {stored}")

    # The library is read when first used: a clip saved from the page joins the one the copy held.
    set_clip_length(app, 2)
    start_capture(app)
    wait_for("a few seconds in the buffer", lambda: buffered_seconds(app) >= 3, timeout=60)
    app.click_button("Save last 2 s")

    def saved_beside_kept():
        with open(os.path.join(library, "library.json"), encoding="utf-8") as f:
            try:
                kept = json.load(f)["items"]
            except ValueError:
                return None
        return len(kept) == 2 and item["id"] in [i["id"] for i in kept]

    wait_for("library.json with the restored clip and the new one", saved_beside_kept, timeout=60)
    # The library's repair is told in the Capture view's warnings, once.
    library_warnings = (
        "return [...document.querySelectorAll('ul[aria-label=Warnings] li')].map(e => e.textContent)"
        ".filter(t => t.includes('library.json could not be read'))"
    )
    warned = wait_for("the warning about library.json", lambda: app.script(library_warnings), timeout=30)
    time.sleep(1)  # a repeat would have arrived with the first
    warned = app.script(library_warnings)
    if len(warned) != 1 or "restored the last saved copy" not in warned[0]:
        raise Failure(f"the user should be told once that library.json was restored: {warned}")
    if not os.path.exists(video) or not os.path.exists(os.path.join(library, "library.json.damaged")):
        raise Failure("the restored clip's video or the damaged library.json is gone")
    app.click_button("Done", timeout=30)  # the "Clip saved" dialog
    app.click_button("Stop capture")
    app.button("Start capture", timeout=30)
    notes = desktop.read_notifications()
    app.quit()

    # Told once: a second start with the files repaired says nothing more.
    app = start_app(context)
    app.button("Save last 2 s", timeout=30, enabled=False)
    time.sleep(3)
    if len(desktop.read_notifications()) != len(notes):
        raise Failure(f"the user was told again: {desktop.read_notifications()[len(notes):]}")
    open_view(app, "Library")
    wait_for("the two clips listed", lambda: len(app.find(".library-card")) == 2, timeout=30)
    open_view(app, "Capture")
    app.button("Start capture", timeout=30)
    if app.script(library_warnings):
        raise Failure(f"the user was told again about library.json: {app.script(library_warnings)}")


@scenario
def unsaved_settings(desktop, binary, context):
    """Settings with unsaved changes are never dropped. 45 s typed as the clip length survives a
    visit to the Library (the field reads 45, the save bar still shows, nothing saved). Closing the
    window asks first: after the title bar's Close, "Keep editing" keeps the window and the value;
    after the window manager's close (Alt+F4), "Save and close" writes 45 to settings.json and the
    window goes to the tray; opened again, Settings reads 45 with nothing left unsaved."""
    desktop.start_tray_host()
    app = start_app(context)
    tray = desktop.tray()

    def clip_value():
        return app.script(
            "const f = document.querySelector('input[aria-label=\"Default clip length\"]');" "return f && f.value"
        )

    def unsaved():
        return app.script("const b = document.querySelector('.save-bar'); return !!b && b.classList.contains('shown')")

    def stored_clip():
        with contextlib.suppress(OSError, ValueError):
            return settings_file(desktop).get("clipSeconds")
        return None

    def asked():
        return app.find_xpath("//*[@role='dialog'][.//*[normalize-space(.)='Save your changes before closing?']]")

    open_view(app, "Settings")
    wait_for("the saved clip length", lambda: clip_value() == "30", timeout=40)
    clip = app.find_xpath("//input[@aria-label='Default clip length']")[0]
    app.replace_text(clip, "45\ue007")
    wait_for("the save bar", unsaved)

    open_view(app, "Library")
    wait_for("the Library", lambda: app.find_xpath("//h1[normalize-space(.)='Library']"), timeout=40)
    open_view(app, "Settings")
    wait_for("the clip length kept as typed", lambda: clip_value() == "45", timeout=40)
    if not unsaved():
        raise Failure("the unsaved change came back without the save bar")
    if stored_clip() == 45:
        raise Failure("the clip length was saved without being asked")

    # The title bar's Close asks; "Keep editing" keeps the window and the change.
    app.click(app.button("Close"))
    wait_for("the question before closing", asked, timeout=20)
    app.click(dialog_button(app, "Keep editing"))
    wait_for("the question gone", lambda: not app.find("[role=dialog]"), timeout=20)
    if not kivo_windows(desktop) or clip_value() != "45" or not unsaved():
        raise Failure("Keep editing should keep the window and the unsaved clip length")

    # The window manager's close asks as well; "Save and close" saves, then closes.
    window = wait_for("the program's window", lambda: kivo_windows(desktop))[0]
    xdotool(desktop, "windowactivate", "--sync", window)
    xdotool(desktop, "key", "--clearmodifiers", "alt+F4")
    wait_for("the question after the window manager's close", asked, timeout=20)
    if not kivo_windows(desktop):
        raise Failure("the window closed before the question was answered")
    app.click_closing(dialog_button(app, "Save and close"))
    wait_for("settings.json with the clip length", lambda: stored_clip() == 45, timeout=30)
    wait_for("the window gone to the tray", lambda: not kivo_windows(desktop), timeout=30)

    tray.click("Open Kivo")
    wait_for("the window back", lambda: kivo_windows(desktop), timeout=30)
    app.follow_window()
    open_view(app, "Settings")
    wait_for("the saved clip length", lambda: clip_value() == "45", timeout=40)
    if unsaved():
        raise Failure("nothing should be left unsaved after Save and close")
