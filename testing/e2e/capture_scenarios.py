"""Scenarios of the Capture view: capture and save, sound, the first save, Last saved, the smallest window and a recording's stop."""
import json
import os
import re
import time

from desktop import Failure, probe_seconds, wait_for
from media import alsa_test_device, audio_streams, make_video, mean_volume, seeded_clip
from page import (
    CLIP_SECONDS,
    buffered_seconds,
    capture_states,
    clock_seconds,
    labelled_control,
    library_items,
    open_view,
    save_buttons_disabled,
    scenario,
    set_clip_length,
    settings_file,
    start_app,
    start_capture,
    toast_texts,
    xdotool,
)


@scenario
def capture_save(desktop, binary, context):
    """Start capture from the page, wait for a few seconds in the buffer, save: a toast, the clip in
    the last-saved panel with its thumbnail, in library.json, and the file as long as asked."""
    desktop.start_test_picture()
    app = start_app(context)
    set_clip_length(app, CLIP_SECONDS)
    start_capture(app)
    wait_for("the buffer to pass the clip length", lambda: buffered_seconds(app) >= CLIP_SECONDS + 2, timeout=60)
    app.click_button(f"Save last {CLIP_SECONDS} s")

    toast = wait_for(
        'a "Clip saved" toast', lambda: [t for t in toast_texts(app) if t.startswith("Clip saved")], timeout=60
    )[0]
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
    wait_for(
        'the "Clip saved" dialog with the clip',
        lambda: app.find_xpath(f"{dialog}//*[normalize-space(.)={json.dumps(item['title'])}]"),
        timeout=20,
    )
    wait_for(
        "the thumbnail drawn",
        lambda: app.script(
            "const d = [...document.querySelectorAll('[role=dialog]')].find(e => e.textContent.includes('Clip saved'));"
            "const i = d && d.querySelector('img');"
            "return !!i && i.complete && i.naturalWidth > 0"
        ),
        timeout=20,
    )
    app.click_button("Done")
    # The last-saved panel shows it with its thumbnail.
    wait_for(
        "the clip in the last-saved panel",
        lambda: app.script("const f = document.querySelector('.last-saved .title-field'); return f && f.value")
        == item["title"],
        timeout=20,
    )
    wait_for(
        "the last-saved thumbnail drawn",
        lambda: app.script(
            "const i = document.querySelector('.last-saved img.thumb'); return !!i && i.complete && i.naturalWidth > 0"
        ),
        timeout=20,
    )

    # The same through the global hotkey with the window minimised.
    window = xdotool(desktop, "search", "--sync", "--onlyvisible", "--name", "^Kivo$").split()[0]
    xdotool(desktop, "windowminimize", "--sync", window)
    xdotool(desktop, "key", "--clearmodifiers", "alt+shift+F9")
    items = wait_for(
        "the hotkey's clip in library.json",
        lambda: len(library_items(desktop)) == 2 and library_items(desktop),
        timeout=60,
    )
    second = [i for i in items if i["id"] != item["id"]][0]
    seconds = probe_seconds(second["path"])
    if abs(seconds - CLIP_SECONDS) > 1.0:
        raise Failure(f"the hotkey's clip lasts {seconds:.2f} s; asked for {CLIP_SECONDS} s")


@scenario
def sound(desktop, binary, context):
    """App sound's loopback device chosen in Settings and the microphone turned on in the Capture
    view with its device chosen from the list (both an ALSA test device playing a sine): a saved
    clip carries the two sound tracks, each of the clip's length and not silent."""
    desktop.start_test_picture()
    app = start_app(context, extra_env=alsa_test_device(desktop))
    # App and game sound (on by default) from the device chosen as its loopback in Settings.
    open_view(app, "Settings")
    output = labelled_control(app, "Output device")
    app.click(
        wait_for(
            '"kivotest" among the output devices',
            lambda: app.find_xpath(
                f"//select[@id={json.dumps(app.attribute(output, 'id'))}]/option[normalize-space(.)='kivotest']"
            ),
            timeout=30,
        )[0]
    )
    app.click_button("Save changes")
    wait_for(
        "the output device in settings.json",
        lambda: os.path.exists(os.path.join(desktop.config_dir, "settings.json"))
        and settings_file(desktop).get("systemAudioDevice") == "kivotest"
        and settings_file(desktop).get("systemAudio") is True,
        timeout=20,
    )
    open_view(app, "Capture")
    set_clip_length(app, CLIP_SECONDS)
    app.click(app.button("Record your microphone"))
    # The device as the user sees it among the choices.
    device = wait_for(
        '"kivotest" among the microphone devices',
        lambda: app.find_xpath(
            "//label[.//span[normalize-space(.)='Microphone device']]//select/option[normalize-space(.)='kivotest']"
        ),
        timeout=30,
    )[0]
    app.click(device)
    wait_for(
        "the microphone device in settings.json",
        lambda: os.path.exists(os.path.join(desktop.config_dir, "settings.json"))
        and settings_file(desktop).get("microphone") == "kivotest",
        timeout=20,
    )

    start_capture(app)
    wait_for("the buffer to pass the clip length", lambda: buffered_seconds(app) >= CLIP_SECONDS + 2, timeout=60)
    app.click_button(f"Save last {CLIP_SECONDS} s")
    items = wait_for("the clip in library.json", lambda: library_items(desktop), timeout=60)
    item = items[0]
    if not item.get("hasAudio"):
        raise Failure(f"library.json says the clip has no sound: {item}")
    streams = audio_streams(item["path"])
    if len(streams) != 2:
        raise Failure(f"the clip should have two sound tracks (app sound, then the microphone): {streams}")
    for track, stream in enumerate(streams):
        seconds = float(stream.get("duration") or 0)
        if abs(seconds - CLIP_SECONDS) > 1.0:
            raise Failure(f"sound track {track + 1} lasts {seconds:.2f} s; the clip is {CLIP_SECONDS} s")
        volume = mean_volume(item["path"], track)
        print(f"sound track {track + 1}: {stream['codec_name']}, {seconds:.2f} s, mean volume {volume} dB", flush=True)
        if volume < -40:
            raise Failure(f"sound track {track + 1} is silent (mean volume {volume} dB); the sine is about -21 dB")
    if any(
        " is off" in t
        for t in app.script(
            "return [...document.querySelectorAll('ul[aria-label=Warnings] li')].map(e => e.textContent)"
        )
        or []
    ):
        raise Failure("the page warns that a sound source is off")


@scenario
def first_save(desktop, binary, context):
    """The first save with too little in the buffer is refused at once with what the buffer holds
    (not after a wait for the next segment, by when it holds more); a save that runs keeps the
    buffered time moving."""
    desktop.start_test_picture()
    app = start_app(context)
    set_clip_length(app, 30)
    start_capture(app)
    wait_for("a few seconds in the buffer", lambda: buffered_seconds(app) >= 2, timeout=60)
    shown = buffered_seconds(app)
    app.click_button("Save last 30 s")
    refusal = wait_for("the refusal", lambda: [t for t in app.toasts("error") if "only holds" in t], timeout=60)[0]
    held = float(re.search(r"holds ([0-9.]+) s", refusal).group(1))
    # What the page showed at the click, plus the time the click took to arrive on a busy machine;
    # a refusal after the wait for a segment would tell of several seconds more.
    if held > shown + 3:
        raise Failure(f'the refusal "{refusal}" came after a wait: the page showed {shown} s at the click')
    if library_items(desktop):
        raise Failure(f"nothing should be saved: {library_items(desktop)}")
    app.script("document.querySelectorAll('.toast .toast-close').forEach(b => b.click()); return 1")

    # A save that runs: the buffered time goes on moving meanwhile.
    set_clip_length(app, CLIP_SECONDS)
    wait_for("the buffer to pass the clip length", lambda: buffered_seconds(app) >= CLIP_SECONDS + 2, timeout=60)
    before = buffered_seconds(app)
    app.click_button(f"Save last {CLIP_SECONDS} s")
    started = time.monotonic()
    seen = {before}
    saving_for = 0.0
    while not [t for t in toast_texts(app) if t.startswith("Clip saved")]:
        if time.monotonic() - started > 90:
            raise Failure("the clip was not saved")
        if save_buttons_disabled(app):
            seen.add(buffered_seconds(app))
            saving_for = time.monotonic() - started
        time.sleep(0.2)
    # The buffer is full only at its length (60 s by default here); below it, every status moves it on.
    if saving_for > 3 and len(seen) < 2 and before < 55:
        raise Failure(f"the buffered time stood still at {before} s through a save of {saving_for:.1f} s")
    app.quit()


@scenario
def last_saved(desktop, binary, context):
    """A video lying in the library's clips folder, newer than every clip saved, is adopted into the
    library but "Last saved" shows the clip this program saved."""
    library, _, item = seeded_clip(
        desktop, "Saved by Kivo", 2, "01JBZ0000000000000000000KS", createdAt="2026-01-02T03:04:05Z"
    )
    with open(os.path.join(library, "library.json"), "w", encoding="utf-8") as f:
        json.dump({"version": 1, "items": [item]}, f)
    stray = os.path.join(library, "clips", "Copied in.mp4")
    make_video(stray, 2)  # its file time is now: newer than the saved clip

    app = start_app(context)
    wait_for("the library to list the stray file", lambda: len(library_items(desktop)) == 2, timeout=60)
    adopted = [i for i in library_items(desktop) if i["path"] == stray]
    if not adopted or not adopted[0].get("adopted"):
        raise Failure(f"the stray file should be listed as adopted: {library_items(desktop)}")
    if adopted[0]["createdAt"] <= item["createdAt"]:
        raise Failure(f"the stray file should be the newer one: {library_items(desktop)}")
    # The panel lists anew when it appears: whatever it shows first, it settles on the saved clip.
    wait_for(
        "the saved clip in the last-saved panel",
        lambda: app.script("const f = document.querySelector('.last-saved .title-field'); return f && f.value")
        == item["title"],
        timeout=30,
    )
    time.sleep(2)
    if app.script("const f = document.querySelector('.last-saved .title-field'); return f && f.value") != item["title"]:
        raise Failure("the last-saved panel changed to the adopted file")
    app.quit()


IN_VIEW = """
const b = [...document.querySelectorAll('button')].find(e => e.textContent.trim() === arguments[0]
    || e.getAttribute('aria-label') === arguments[0] || e.getAttribute('title') === arguments[0]);
if (!b) return null;
const r = b.getBoundingClientRect();
return r.width > 0 && r.top >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
"""


@scenario
def small_window(desktop, binary, context):
    """At the smallest window (920x650) the buffer length's hours, minutes and seconds stand on one
    line, and "Stop capture" and, with Zuradi open, "Close Zuradi" show without scrolling."""
    os.makedirs(desktop.config_dir, exist_ok=True)
    with open(os.path.join(desktop.config_dir, "window-state.json"), "w", encoding="utf-8") as f:
        json.dump({"x": 20, "y": 20, "width": 920, "height": 650, "maximized": False}, f)
    desktop.start_test_picture()
    app = start_app(context)
    size = wait_for(
        "the window at 920x650", lambda: app.script("return [window.innerWidth, window.innerHeight]"), timeout=30
    )
    if size[0] > 940 or size[1] > 670:
        raise Failure(f"the window should open at its smallest size, not {size}")
    tops = wait_for(
        "the buffer length's fields",
        lambda: app.script(
            "const f = ['capture-buffer-seconds-h', 'capture-buffer-seconds-m', 'capture-buffer-seconds']"
            ".map(id => document.getElementById(id)); if (f.some(e => !e)) return null;"
            "return f.map(e => Math.round(e.getBoundingClientRect().top))"
        ),
        timeout=30,
    )
    if max(tops) - min(tops) > 2:
        raise Failure(f"the buffer length's h, m and s fields are on more than one line: tops {tops}")
    # ... and on the line of the buffer's chips (measured together, once the layout has settled).
    row = """
const f = document.getElementById('capture-buffer-seconds');
const c = f && f.closest('.length-row') && f.closest('.length-row').querySelector('button.chip');
if (!c) return null;
const a = c.getBoundingClientRect(), b = f.getBoundingClientRect();
return [Math.round(a.top), Math.round(a.bottom), Math.round(b.top), Math.round(b.bottom)];
"""
    try:
        wait_for(
            "the buffer length's fields beside its chips",
            lambda: (lambda r: r and r[2] < r[1] and r[0] < r[3])(app.script(row)),
            timeout=15,
        )
    except Failure:
        raise Failure(f"the buffer length's fields wrap below its chips: {app.script(row)}")
    start_capture(app)
    if not app.script(IN_VIEW, "Stop capture"):
        raise Failure('"Stop capture" is out of sight at 920x650')
    wait_for("a few seconds in the buffer", lambda: buffered_seconds(app) >= 3, timeout=60)
    app.click_button("Zuradi")
    app.button("Close Zuradi", timeout=30)
    wait_for("Zuradi to open the buffer", lambda: "Freezing the buffer" not in app.page_text(), timeout=90)
    time.sleep(1.5)  # its scroll into view settles
    if not app.script(IN_VIEW, "Close Zuradi"):
        raise Failure('"Close Zuradi" is out of sight at 920x650')
    app.click_button("Close Zuradi")
    app.quit()


@scenario
def recording_stop(desktop, binary, context):
    """A recording started from idle: the page and the tray tell the same state all along (never
    "Starting…" on the page while the tray already records). Stop recording shows at once: the page
    and the tray say "Saving the recording…" with the length held at the click, until "Recording
    saved"; the saved file ends at the click."""
    desktop.start_test_picture()
    desktop.start_tray_host()
    app = start_app(context)
    tray = desktop.tray()
    app.click_button("Record")
    apart = 0
    looks = []
    while True:
        look = capture_states(app, tray)
        looks.append(look)
        tray_records = re.search(r"recording [1-9]\d* s", look["tray"])
        if tray_records and look["label"] == "Recording" and look["chip"] == "Recording":
            break
        # The tray is read after the page: a page behind it for one look is the way there; for
        # several looks in a row it tells a state of its own.
        apart = apart + 1 if tray_records and look["label"] != "Recording" else 0
        if apart >= 4:
            raise Failure(f"the page showed {look} while the tray recorded; looks so far: {looks[-8:]}")
        errors = app.toasts("error")
        if errors:
            raise Failure(f"the recording did not start: {errors}")
        if len(looks) > 600:
            raise Failure(f"the recording never showed on both: {looks[-5:]}")
        time.sleep(0.1)
    wait_for("a few seconds recorded", lambda: clock_seconds(capture_states(app, tray)["time"]) >= 4, timeout=60)

    before = capture_states(app, tray)
    app.click(app.button("Stop recording"))
    saving = []
    while not [t for t in toast_texts(app) if t == "Recording saved"]:
        look = capture_states(app, tray)
        if look["label"] == "Saving the recording…":
            saving.append(look)
        looks.append(look)
        if len(looks) > 1000:
            raise Failure(f"the recording was never saved: {looks[-5:]}")
    if not saving:
        raise Failure(f'"Saving the recording…" never showed between the click and "Recording saved": {looks[-10:]}')
    first = saving[0]
    held = {clock_seconds(s["time"]) for s in saving}
    tray_held = {
        int(found.group(1))
        for s in saving
        for found in [re.search(r"saving the recording… (\d+) s", s["tray"])]
        if found
    }
    # One length all along, the same on the page and the tray (which rounds where the page counts
    # whole seconds), and not less than the page showed before the click.
    if (
        len(held) != 1
        or len(tray_held) > 1
        or any(abs(t - min(held)) > 1 for t in tray_held)
        or min(held) < clock_seconds(before["time"])
    ):
        raise Failure(f"the length shown while saving should stay at the click ({before}): {saving}")
    if first["chip"] != "Saving the recording…" or first["chip_time"] != first["time"]:
        raise Failure(f"the side bar should tell the same as the header: {first}")
    if not any("saving the recording" in s["tray"] for s in saving):
        trays = [s["tray"] for s in saving]
        raise Failure(f'the tray should say "saving the recording…" while the page does: {trays}')
    after = wait_for(
        "the state after the save",
        lambda: (lambda look: look if look["label"] == "Replay buffer on" and "buffering" in look["tray"] else None)(
            capture_states(app, tray)
        ),
        timeout=30,
    )
    recordings = [i for i in library_items(desktop) if i["kind"] == "recording"]
    if len(recordings) != 1:
        raise Failure(f"library.json should hold the one recording: {library_items(desktop)}")
    seconds = probe_seconds(recordings[0]["path"])
    if seconds > clock_seconds(first["time"]) + 3 or seconds < clock_seconds(first["time"]) - 2:
        raise Failure(f"the recording lasts {seconds:.1f} s; the page showed {before['time']} at the click")
    print(f"stopped at {before['time']}, saving shown as {first['time']}, then {after['label']}", flush=True)
    app.quit()
