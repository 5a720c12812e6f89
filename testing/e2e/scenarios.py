#!/usr/bin/python3
"""End-to-end scenarios: the real program in its real window, driven through its page.

Usage: scenarios.py <kivo binary> <artifacts folder> <scenario>  (inside dbus-run-session)
"""
import contextlib
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import ELEMENT as ELEMENT_KEY  # noqa: E402
from desktop import App, Failure, probe_seconds, record_crash, run_scenarios, stop, wait_for  # noqa: E402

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


def capture_and_save(desktop, binary, context):
    """Start capture from the page, wait for a few seconds in the buffer, save: a toast, the clip in
    the last-saved panel with its thumbnail, in library.json, and the file as long as asked."""
    desktop.start_test_picture()
    app = start_app(context)
    set_clip_length(app, CLIP_SECONDS)
    start_capture(app)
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
    # The last-saved panel shows it with its thumbnail.
    wait_for("the clip in the last-saved panel", lambda: app.script(
        "const f = document.querySelector('.last-saved .title-field'); return f && f.value") == item["title"],
        timeout=20)
    wait_for("the last-saved thumbnail drawn", lambda: app.script(
        "const i = document.querySelector('.last-saved img.thumb'); return !!i && i.complete && i.naturalWidth > 0"),
        timeout=20)

    # The same through the global hotkey with the window minimised.
    window = xdotool(desktop, "search", "--sync", "--onlyvisible", "--name", "^Kivo$").split()[0]
    xdotool(desktop, "windowminimize", "--sync", window)
    xdotool(desktop, "key", "--clearmodifiers", "alt+shift+F9")
    items = wait_for("the hotkey's clip in library.json", lambda: len(library_items(desktop)) == 2 and library_items(desktop),
                     timeout=60)
    second = [i for i in items if i["id"] != item["id"]][0]
    seconds = probe_seconds(second["path"])
    if abs(seconds - CLIP_SECONDS) > 1.0:
        raise Failure(f"the hotkey's clip lasts {seconds:.2f} s; asked for {CLIP_SECONDS} s")
    # The window may have gone to the tray; the program is ended with capture running.


ALSA_SYSTEM_CONFIG = "/usr/share/alsa/alsa.conf"


def alsa_test_device(desktop):
    """An ALSA configuration with a capture device "kivotest" (also the default): the file plugin
    over null, reading a 440 Hz sine as its input. ALSA_CONFIG_PATH replaces the files ALSA loads,
    so the system's alsa.conf comes first to keep its definitions (the null device among them).
    Answers the environment that gives the program this device."""
    if not os.path.exists(ALSA_SYSTEM_CONFIG):
        raise Failure(f"{ALSA_SYSTEM_CONFIG} is needed for the sound scenario (libasound2-data)")
    folder = os.path.join(desktop.root, "alsa")
    os.makedirs(folder)
    sine = os.path.join(folder, "sine.raw")
    # Long enough to outlast a slow start of capture on a crowded machine.
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=240",
                    "-ac", "2", "-f", "s16le", sine], check=True)
    config = os.path.join(folder, "asound.conf")
    with open(config, "w", encoding="utf-8") as f:
        f.write("pcm.kivotest {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                f"  infile \"{sine}\"\n  format \"raw\"\n"
                "  hint { show on description \"Kivo test sine\" }\n}\npcm.!default \"kivotest\"\n")
    return {"ALSA_CONFIG_PATH": f"{ALSA_SYSTEM_CONFIG}:{config}", "KIVO_NO_AUDIO_DEVICES": "0"}


def audio_streams(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                           "stream=index,codec_name,duration", "-of", "json", path], capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"ffprobe could not read {path}: {done.stderr.strip()}")
    return json.loads(done.stdout).get("streams", [])


def mean_volume(path, track=0):
    """The mean volume in dB of the audio stream `track` (from 0), by FFmpeg's volumedetect."""
    done = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", path, "-map", f"0:a:{track}", "-af", "volumedetect",
                           "-f", "null", "-"], capture_output=True, text=True)
    found = re.search(r"mean_volume: (-?[\d.]+|-inf) dB", done.stderr)
    if done.returncode != 0 or not found:
        raise Failure(f"volumedetect could not measure {path}: {done.stderr.strip()[-500:]}")
    return float(found.group(1))


def capture_with_sound(desktop, binary, context):
    """App sound's loopback device chosen in Settings and the microphone turned on in the Capture
    view with its device chosen from the list (both an ALSA test device playing a sine): a saved
    clip carries the two sound tracks, each of the clip's length and not silent."""
    desktop.start_test_picture()
    app = start_app(context, extra_env=alsa_test_device(desktop))
    # App and game sound (on by default) from the device chosen as its loopback in Settings.
    open_view(app, "Settings")
    output = labelled_control(app, "Output device")
    app.click(wait_for('"kivotest" among the output devices', lambda: app.find_xpath(
        f"//select[@id={json.dumps(app.attribute(output, 'id'))}]/option[normalize-space(.)='kivotest']"),
        timeout=30)[0])
    app.click_button("Save changes")
    wait_for("the output device in settings.json", lambda: os.path.exists(
        os.path.join(desktop.config_dir, "settings.json")) and settings_file(desktop).get("systemAudioDevice") == "kivotest"
        and settings_file(desktop).get("systemAudio") is True, timeout=20)
    open_view(app, "Capture")
    set_clip_length(app, CLIP_SECONDS)
    app.click(app.button("Record your microphone"))
    # The device as the user sees it among the choices.
    device = wait_for('"kivotest" among the microphone devices', lambda: app.find_xpath(
        "//label[.//span[normalize-space(.)='Microphone device']]//select/option[normalize-space(.)='kivotest']"),
        timeout=30)[0]
    app.click(device)
    wait_for("the microphone device in settings.json", lambda: os.path.exists(
        os.path.join(desktop.config_dir, "settings.json")) and settings_file(desktop).get("microphone") == "kivotest",
        timeout=20)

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
    if any(" is off" in t for t in app.script(
            "return [...document.querySelectorAll('ul[aria-label=Warnings] li')].map(e => e.textContent)") or []):
        raise Failure("the page warns that a sound source is off")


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


def settings_file(desktop):
    with open(os.path.join(desktop.config_dir, "settings.json"), encoding="utf-8") as f:
        return json.load(f)


def open_view(app, label):
    element = wait_for(f'the menu entry "{label}"', lambda: app.find_xpath(
        f"//nav[@aria-label='Main']//button[starts-with(@title, '{label} (')]"))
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


def settings_hold_after_restart(desktop, binary, context):
    """Clip length and frame rate changed in Settings with capture stopped and saved: after a
    restart settings.json and the page agree; while capturing the frame rate is locked."""
    app = start_app(context)
    open_view(app, "Settings")
    frame_rate = labelled_control(app, "Frame rate")
    app.click(wait_for("the 30 fps choice", lambda: app.find_xpath(
        f"//select[@id={json.dumps(app.attribute(frame_rate, 'id'))}]/option[@value='30']"))[0])
    clip = wait_for("the clip length field", lambda: app.find_xpath("//input[@aria-label='Default clip length']"))[0]
    app.type_into(clip, "20\ue007")
    app.click_button("Save changes")
    wait_for("settings.json with the new values", lambda: os.path.exists(os.path.join(desktop.config_dir, "settings.json"))
             and settings_file(desktop).get("fps") == 30 and settings_file(desktop).get("clipSeconds") == 20)
    app.quit()

    app = start_app(context)
    open_view(app, "Settings")
    wait_for("the frame rate read back", lambda: app.script(
        "return arguments[0].value", {ELEMENT_KEY: labelled_control(app, "Frame rate")}) == "30")
    wait_for("the clip length read back", lambda: app.script(
        "const f = document.querySelector('input[aria-label=\"Default clip length\"]'); return f && f.value") == "20")
    stored = settings_file(desktop)
    if stored.get("fps") != 30 or stored.get("clipSeconds") != 20:
        raise Failure(f"settings.json lost the values after the restart: fps {stored.get('fps')}, "
                      f"clip {stored.get('clipSeconds')}")

    open_view(app, "Capture")
    app.button("Save last 20 s", timeout=30, enabled=False)
    start_capture(app)
    open_view(app, "Settings")
    app.wait_text("Capture is running: display, video, audio and FFmpeg settings are locked until you stop it.")
    wait_for("the frame rate locked", lambda: not app._session(
        "GET", f"/element/{labelled_control(app, 'Frame rate')}/enabled"))
    open_view(app, "Capture")
    app.click_button("Stop capture")
    app.button("Start capture", timeout=30)


def damaged_files_recovered(desktop, binary, context):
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
    library_warnings = ("return [...document.querySelectorAll('ul[aria-label=Warnings] li')].map(e => e.textContent)"
                        ".filter(t => t.includes('library.json could not be read'))")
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
def restart_in_place(desktop, binary, context):
    """The page asks the shell to restart the program: the placement is saved on the way out and the
    same process starts the program again in place, without handing over to itself: a second start
    in the log, the same process, its window back."""
    app = start_app(context)
    pid = app.process.pid
    state = os.path.join(desktop.config_dir, "window-state.json")
    # On this small screen the window opens maximised; un-maximised, its placement is known.
    app.script("window.__kivo.invoke('plugin:window|toggle_maximize', {});"
               "return 1")
    wait_for("a placement on record", lambda: os.path.exists(state), timeout=30)
    time.sleep(1.5)  # past the spacing of saves, so no late save of the move rewrites the file
    os.remove(state)
    # The driver's session ends with the process image, so its answer may not come back.
    try:
        app.script("setTimeout(() => window.__kivo.invoke('plugin:process|restart').catch(() => null), 100);"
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


def seeded_clip(desktop, title, seconds, item_id, **more):
    """A clip made in the library's clips folder and its library.json item (not written)."""
    library = os.path.join(desktop.home, "Kivo")
    os.makedirs(os.path.join(library, "clips"), exist_ok=True)
    video = os.path.join(library, "clips", f"{title}.mp4")
    make_video(video, seconds)
    item = {"id": item_id, "kind": "clip", "title": title, "path": video,
            "createdAt": "2026-01-02T03:04:05Z", "durationSeconds": float(seconds), "sizeBytes": os.path.getsize(video),
            "width": 640, "height": 360, "hasAudio": False, "thumbnail": None, "uploads": []}
    item.update(more)
    return library, video, item


def make_video(path, seconds, bits_per_second=None):
    """A test video; with `bits_per_second`, noise keeps the encoder at about that rate, so the
    file is as large as an export needs to shrink."""
    picture = f"testsrc2=size=640x360:rate=25:duration={seconds}"
    rate = []
    if bits_per_second:
        picture += ",noise=alls=40:allf=t"
        rate = ["-preset", "ultrafast", "-b:v", str(bits_per_second), "-minrate", str(bits_per_second),
                "-maxrate", str(bits_per_second), "-bufsize", str(bits_per_second // 2)]
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", picture, "-c:v", "libx264", *rate,
                    "-pix_fmt", "yuv420p", "-g", "25", "-movflags", "+faststart", path], check=True)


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
    wait_for("the save dialog to close", lambda: not subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=desktop.env(),
        capture_output=True).stdout.strip(), timeout=20)


def wait_for_link_shown(app, desktop, title, link):
    """The upload's link on the clip: in library.json and in the details panel."""
    wait_for("the link in library.json", lambda: link in [
        u["url"] for u in library_by_title(desktop)[title]["uploads"]], timeout=20)
    wait_for("the link in the details", lambda: app.find_xpath(
        f"//aside[@aria-label='Details']//*[contains(@class, 'detail-url') and normalize-space(.)={json.dumps(link)}]"),
        timeout=20)


def library_by_title(desktop):
    return {i["title"]: i for i in library_items(desktop)}


def library_walk(desktop, binary, context):
    """Clips as cards with their thumbnails, one played, trimmed to a new clip and renamed, a copy
    exported under 5 MB, one moved to the desktop trash."""
    clips = os.path.join(desktop.home, "Kivo", "clips")
    os.makedirs(clips)
    make_video(os.path.join(clips, "Kept one.mp4"), 6, bits_per_second=14_000_000)  # over 5 MB
    make_video(os.path.join(clips, "Kept two.mp4"), 6)
    if os.path.getsize(os.path.join(clips, "Kept one.mp4")) <= 5_000_000:
        raise Failure("the large test clip came out under 5 MB; the export would have nothing to shrink")
    app = start_app(context)
    open_view(app, "Library")
    wait_for("two cards with their thumbnails drawn", lambda: app.script(
        "const imgs = [...document.querySelectorAll('.library-card .card-thumb img')];"
        "return imgs.length === 2 && imgs.every(i => i.complete && i.naturalWidth > 0)"), timeout=60)
    items = library_by_title(desktop)
    if sorted(items) != ["Kept one", "Kept two"]:
        raise Failure(f"library.json should hold the two clips: {sorted(items)}")

    # Play one in the detail panel.
    # The card's action bar lies over the middle of its picture: open it from the lower left.
    app.click_at(app.button("Open Kept one"), -70, 35)
    wait_for("the player", lambda: app.find(".library-detail video"), timeout=20)
    app.script("const v = document.querySelector('.library-detail video'); v.muted = true; v.play(); return 1")
    wait_for("the video playing", lambda: app.script(
        "const v = document.querySelector('.library-detail video'); return v.readyState >= 2 && v.currentTime > 0.5"),
        timeout=30)
    # Paused before trimming: on a crowded machine WebKit's page process has died under a video
    # that plays while the trimmer seeks it (the program loads the page again, but the driver's
    # session ends with it).
    app.script("document.querySelector('.library-detail video').pause(); return 1")

    # Trim the first second off into a new clip.
    app.click_button("Trim")
    type_when_ready(app, "[aria-label='Trim start']", "\ue014" * 20, clear=False)  # arrow right
    app.click_button("Save as new clip", timeout=30)
    wait_for('a "Saved trimmed clip" toast',
             lambda: [t for t in toast_texts(app) if t.startswith("Saved trimmed clip")], timeout=60)
    trimmed = wait_for("the trimmed clip in library.json", lambda: [
        i for i in library_items(desktop) if i["title"] not in ("Kept one", "Kept two")], timeout=20)[0]
    seconds = probe_seconds(trimmed["path"])
    if not 0.5 < seconds < 5.9:
        raise Failure(f"the trimmed clip lasts {seconds:.2f} s of 6 s")

    # Rename the new clip (shown in the details now) from the details' header.
    wait_for("the details of the trimmed clip", lambda: app.find_xpath(
        f"//aside[@aria-label='Details']//*[@title={json.dumps(trimmed['title'])}]"), timeout=20)
    app.click_button("Rename")
    title = wait_for("the title field", lambda: app.find("aside[aria-label='Details'] input[aria-label='Title']"))[0]
    app.replace_text(title, "Boss fight, round two\ue007")  # Enter
    wait_for("the new title in library.json",
             lambda: library_by_title(desktop).get("Boss fight, round two", {}).get("id") == trimmed["id"], timeout=20)
    wait_for("the new title in the details", lambda: app.find_xpath(
        "//aside[@aria-label='Details']//h2[normalize-space(.)='Boss fight, round two']"), timeout=20)

    # Export a copy of the large clip under 5 MB through the export dialog and the save dialog.
    app.click_at(app.button("Open Kept one"), -70, 35)
    wait_for("the details of Kept one", lambda: app.find_xpath("//aside[@aria-label='Details']//*[@title='Kept one']"))
    app.click_button("Export…")
    app.click(wait_for('the "Custom size" choice', lambda: app.find_xpath(
        "//label[.//*[normalize-space(.)='Custom size']]/input[@type='radio']"))[0])
    app.replace_text(wait_for("the custom size field", lambda: app.find("#export-custom"))[0], "5\ue007")
    wait_for("the custom size of 5 MB", lambda: app.script(
        "const f = document.querySelector('#export-custom'); return f && f.value") == "5")
    app.click_button("Save as…")
    exported = os.path.join(desktop.root, "exports", "Kept one, small.mp4")
    os.makedirs(os.path.dirname(exported))
    save_in_file_dialog(desktop, "Save a copy", exported)
    wait_for("the export to finish", lambda: app.find_xpath(
        "//*[@role='dialog']//p[normalize-space(.)='Saved']"), timeout=120)
    size = os.path.getsize(exported)
    if size > 5_000_000:
        raise Failure(f"the export of 5 MB is {size} bytes")
    if abs(probe_seconds(exported) - 6) > 0.5:
        raise Failure(f"the export lasts {probe_seconds(exported):.2f} s of 6 s")
    app.click_button("Done")

    # Move one to the trash.
    gone = library_by_title(desktop)["Kept two"]
    app.click_at(app.button("Open Kept two"), -70, 35)
    wait_for("the details of Kept two", lambda: app.find_xpath("//aside[@aria-label='Details']//*[@title='Kept two']"))
    app.click_button("Delete")
    app.click_button("Move to trash")
    wait_for("the clip out of library.json", lambda: "Kept two" not in library_by_title(desktop), timeout=20)
    trash = os.path.join(desktop.home, ".local", "share", "Trash", "files")
    if os.path.exists(gone["path"]) or os.path.basename(gone["path"]) not in os.listdir(trash):
        raise Failure(f"the video should be in the desktop trash: {os.listdir(trash) if os.path.isdir(trash) else []}")


def zuradi_saves_a_range(desktop, binary, context):
    """Zuradi opened while capturing: the last 5 s chosen with the selection's keys and saved make
    a new clip of about 5 s, and capture keeps running."""
    desktop.start_test_picture()
    app = start_app(context)
    start_capture(app)
    wait_for("a few seconds in the buffer", lambda: buffered_seconds(app) >= 9, timeout=60)
    app.click_button("Zuradi")
    handle = wait_for("Zuradi with the buffer", lambda: app.find("[aria-label='Zuradi'] [aria-label='Trim start']"),
                      timeout=60)[0]
    # End puts the start at the end (the shortest selection), Shift+Left moves it 1 s, Left 0.1 s.
    keys = app._session
    keys("POST", f"/element/{handle}/value", {"text": "\ue010"})
    keys("POST", f"/element/{handle}/value", {"text": "\ue008" + "\ue012" * 4})
    keys("POST", f"/element/{handle}/value", {"text": "\ue012" * 8})
    wait_for("a selection of 5 s", lambda: app.script(
        "const z = document.querySelector('.zuradi-side .row strong'); return z && z.textContent") == "0:05.0",
        timeout=20)
    app.click_button("Save 0:05 clip")
    items = wait_for("the range's clip in library.json", lambda: library_items(desktop), timeout=60)
    if len(items) != 1:
        raise Failure(f"library.json should hold the one clip: {items}")
    seconds = probe_seconds(items[0]["path"])
    if abs(seconds - 5) > 1.0:
        raise Failure(f"the range's clip lasts {seconds:.2f} s; 5 s were selected")
    wait_for("the saved clip named in Zuradi", lambda: f"Saved “{items[0]['title']}”" in app.script(
        "const z = document.querySelector('[aria-label=Zuradi]'); return z ? z.innerText : ''"), timeout=20)
    app.button("Stop capture", timeout=5)


# Marks, in the page's own clock, when Zuradi's video got the snapshot, when its first picture showed
# (the "Opening the video…" sign gone) and when its film strip did.
ZURADI_MARKS = """
window.__zuradi = {};
const mark = (name) => { if (!(name in window.__zuradi)) window.__zuradi[name] = performance.now(); };
new MutationObserver(() => {
  const video = document.querySelector('.zuradi-player video');
  if (video && video.getAttribute('src')) mark('video');
  if (video && !document.querySelector('.zuradi-player-loading')) mark('picture');
  if (document.querySelector('.trimmer-strip img')) mark('filmstrip');
}).observe(document.body, {childList: true, subtree: true, attributes: true});
"""


def zuradi_first_picture(desktop, binary, context):
    """Zuradi on half a minute of buffer: the page gets the video before its film strip, the player
    shows the video's first picture (no longer "Opening the video…", not black), and the note that
    the media are being drawn goes once they came. The marks of the three are printed."""
    desktop.start_test_picture()
    app = start_app(context)
    start_capture(app)
    wait_for("half a minute in the buffer", lambda: buffered_seconds(app) >= 30, timeout=120)
    app.script(ZURADI_MARKS)
    app.click_button("Zuradi")
    marks = wait_for("the film strip in Zuradi", lambda: (lambda m: m if m and "filmstrip" in m else None)(
        app.script("return window.__zuradi")), timeout=90)
    # Without sound devices there are no sound rows; their part still comes, and the note goes.
    wait_for("the sound rows' part in Zuradi", lambda: not app.find(".zuradi-drawing"), timeout=60)
    marks = app.script("return window.__zuradi")
    if "video" not in marks or marks["video"] >= marks["filmstrip"]:
        raise Failure(f"the video should reach the page before its film strip: {marks}")
    # When the web view opens the video is up to it (on a busy machine it can take seconds); the
    # player then shows the picture, not black and not the "Opening the video…" sign.
    wait_for("the first picture in Zuradi's player",
             lambda: "picture" in (app.script("return window.__zuradi") or {}), timeout=60)
    marks = app.script("return window.__zuradi")
    print(f"Zuradi marks (ms): video {marks['video']:.0f}, picture {marks['picture']:.0f}, "
          f"film strip {marks['filmstrip']:.0f}")
    painted = app.script("const v = document.querySelector('.zuradi-player video');"
                         "return v && [v.readyState, v.videoWidth, v.seeking]")
    if not painted or painted[0] < 2 or painted[1] == 0 or painted[2]:
        raise Failure(f"the player should hold a picture: readyState, width, seeking = {painted}")
    app.button("Stop capture", timeout=5)


def kivo_windows(desktop):
    done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kivo$"], env=desktop.env(),
                          capture_output=True, text=True)
    return done.stdout.split()


def our_ffmpeg(desktop):
    """FFmpeg processes grabbing this test's screen."""
    done = subprocess.run(["pgrep", "-a", "-f", f"ffmpeg.*{desktop.display}([^0-9]|$)"], capture_output=True, text=True)
    return done.stdout.strip()


def tray_buffered_seconds(tray):
    found = re.search(r"buffering \((\d+) s\)", tray.tooltip())
    return int(found.group(1)) if found else -1


def tray_and_exit(desktop, binary, context):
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
    hidden_at = wait_for("the buffer's length on the tray", lambda: tray_buffered_seconds(tray) >= 0 and
                         tray_buffered_seconds(tray), timeout=20)
    wait_for("segments arriving while hidden", lambda: tray_buffered_seconds(tray) >= hidden_at + 3, timeout=60)

    xdotool(desktop, "key", "--clearmodifiers", "alt+shift+F9")
    print(f"the tray before the hotkey's save: {tray.tooltip()}", flush=True)
    note = wait_for('a "Clip saved" notification', lambda: [
        n for n in desktop.read_notifications() if n.get("summary") == "Clip saved"], timeout=60)[0]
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
    wait_for("the recording on the tray", lambda: re.search(r"recording [1-9]\d* s", tray.tooltip()),
             timeout=30)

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


def without_a_tray(desktop, binary, context):
    """A desktop without a tray (no status-notifier watcher), close and minimise to the tray on (the
    defaults): minimising only minimises (the window comes back from the task bar, the same page),
    and closing the window while capturing and recording quits as Quit does: the recording is kept,
    no FFmpeg is left, the program ends with 0, and nothing tells of a tray that is not there."""
    desktop.start_test_picture()
    app = start_app(context)
    wait_for("the missing tray noticed", lambda: "no tray icon: no StatusNotifierWatcher" in desktop.program_log(),
             timeout=30)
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
        raise Failure("no FFmpeg found grabbing this screen while recording; the check after closing would prove "
                      "nothing")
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


def unsaved_settings_kept(desktop, binary, context):
    """Settings with unsaved changes are never dropped. 45 s typed as the clip length survives a
    visit to the Library (the field reads 45, the save bar still shows, nothing saved). Closing the
    window asks first: after the title bar's Close, "Keep editing" keeps the window and the value;
    after the window manager's close (Alt+F4), "Save and close" writes 45 to settings.json and the
    window goes to the tray; opened again, Settings reads 45 with nothing left unsaved."""
    desktop.start_tray_host()
    app = start_app(context)
    tray = desktop.tray()

    def clip_value():
        return app.script("const f = document.querySelector('input[aria-label=\"Default clip length\"]');"
                          "return f && f.value")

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


FAKE_S3 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "share", "fake_s3.py")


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
    return wait_for(f'the field "{label}"', lambda: app.find_xpath(
        f"//*[@role='dialog']//label[starts-with(normalize-space(.), {json.dumps(label)})]//input"))[0]


def sharing_to_s3(desktop, binary, context):
    """An S3 target added in Settings (its secret key in the Secret Service, not in the settings
    file) with a key prefix of spaces and Unicode. A wrong secret key: the upload dialog shows the
    service's code and message ("SignatureDoesNotMatch: ...", from a full-size answer of the
    loopback S3 peer) and what to check. With the key mended in Settings, the target's Test finds
    that uploads work and the public link serves the file; the clip is uploaded, its link fetches
    the very bytes uploaded, and the link shows on the clip; "Open in browser" hands web
    links to the desktop and opens nothing for any other link."""
    secret = "e2e secret/key+1"
    wrong_secret = "e2e secret/key+2"
    prefix = "my clips/ünï+~ (1)"
    desktop.start_keyring()
    store = os.path.join(desktop.root, "s3")
    os.makedirs(os.path.join(store, "clips"))
    peer = desktop._spawn(["/usr/bin/python3", FAKE_S3, "--access-key", "AKIDE2E", "--secret", secret,
                           "--store", store], stdout=subprocess.PIPE)
    first = peer.stdout.readline().decode().split()
    if len(first) != 2 or first[0] != "PORT":
        raise Failure("the loopback S3 peer did not start")
    endpoint = f"http://127.0.0.1:{first[1]}"

    # The desktop's opener, replaced by one that writes down what it was asked to open.
    tools = os.path.join(desktop.root, "tools")
    os.makedirs(tools)
    opened = os.path.join(desktop.root, "opened.txt")
    with open(os.path.join(tools, "xdg-open"), "w", encoding="utf-8") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{opened}'\n")
    os.chmod(os.path.join(tools, "xdg-open"), 0o755)

    # One clip, with a link of another kind from an earlier share.
    odd_link = "file:///etc/passwd"
    library, video, item = seeded_clip(
        desktop, "Shared one", 3, "01JBZ0000000000000000000SH",
        uploads=[{"target": "elsewhere", "url": odd_link, "uploadedAt": "2026-01-02T03:05:00Z"}])
    with open(os.path.join(library, "library.json"), "w", encoding="utf-8") as f:
        json.dump({"version": 1, "items": [item]}, f)

    app = start_app(context, path=f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}")

    # The target, added in Settings.
    open_view(app, "Settings")
    app.click(wait_for("the button to add an S3 bucket", lambda: app.find_xpath(
        "//section[@aria-label='Other upload targets']//button[normalize-space(.)='S3 bucket']"))[0])
    for label, value in (("Name", "Loopback bucket"), ("Endpoint", endpoint), ("Bucket", "clips"),
                         ("Public base URL", f"{endpoint}/clips"), ("Key prefix", prefix),
                         ("Access key ID", "AKIDE2E"), ("Secret access key", wrong_secret)):
        app.replace_text(dialog_field(app, label), value)
    app.click(app.button("Path-style URLs"))
    app.click(dialog_button(app, "Save target"))
    wait_for("the editor closed", lambda: not app.find("[role=dialog]"), timeout=30)
    targets = wait_for("the target in settings.json", lambda: [
        t for t in settings_file(desktop).get("targets", []) if t.get("label") == "Loopback bucket"], timeout=20)

    def stored_key():
        return subprocess.run(["secret-tool", "lookup", "service", "io.kivo.app", "user",
                               f"target:{targets[0]['id']}"], env=desktop.env(), capture_output=True, text=True)

    wait_for("the wrong key in the Secret Service", lambda: stored_key().stdout == wrong_secret, timeout=20)

    # The upload with the wrong key, from the clip's details: the service's code and message, and
    # what to check.
    open_view(app, "Library")
    app.click_at(app.button("Open Shared one", timeout=60), -70, 35)
    wait_for("the details of Shared one", lambda: app.find_xpath("//aside[@aria-label='Details']//*[@title='Shared one']"))

    def open_upload_dialog():
        app.click_button("Upload")
        choice = wait_for("the target's choice", lambda: app.find_xpath(
            "//*[@role='dialog']//select/option[starts-with(normalize-space(.), 'Loopback bucket')]"))[0]
        app.click(choice)
        app.click(dialog_button(app, "Upload"))

    open_upload_dialog()
    refused = wait_for("the refusal in the upload dialog", lambda: app.script(
        "const p = document.querySelector('[role=dialog] [role=alert]'); return p && p.textContent"), timeout=120)
    expected = ("The server answered HTTP 403: SignatureDoesNotMatch: The request signature we calculated does not "
                "match the signature you provided. Check your key and signing method.")
    if expected not in refused or "Check the secret access key" not in refused:
        raise Failure(f"the upload dialog should show the service's code and message and what to check: {refused!r}")
    if re.search(r"([0-9a-f]{2} ){8}", refused):
        raise Failure(f"the upload dialog shows the signed request's bytes: {refused!r}")
    app.click(dialog_button(app, "Cancel"))
    wait_for("the upload dialog closed", lambda: not app.find("[role=dialog]"), timeout=30)

    # The key mended in Settings.
    open_view(app, "Settings")
    app.click(app.button("Edit Loopback bucket"))
    app.replace_text(dialog_field(app, "Secret access key"), secret)
    app.click(dialog_button(app, "Save target"))
    wait_for("the editor closed", lambda: not app.find("[role=dialog]"), timeout=30)
    wait_for("the key in the Secret Service", lambda: stored_key().stdout == secret, timeout=20)
    # The target's test: a small file put where uploads go, fetched at its public link.
    app.click(app.button("Test Loopback bucket"))
    wait_for("the target test's finding", lambda: "Uploads work, and the public link serves the file."
             in app.page_text(), timeout=60)
    with open(os.path.join(desktop.config_dir, "settings.json"), encoding="utf-8") as f:
        written = f.read()
        if secret in written or wrong_secret in written:
            raise Failure("the secret key was written into settings.json")

    # The upload, from the clip's details.
    open_view(app, "Library")
    app.click_at(app.button("Open Shared one", timeout=60), -70, 35)
    wait_for("the details of Shared one", lambda: app.find_xpath("//aside[@aria-label='Details']//*[@title='Shared one']"))
    open_upload_dialog()
    link = wait_for("the link of the upload", lambda: app.script(
        "const p = document.querySelector('[role=dialog] .done .path'); return p && p.textContent"), timeout=120)
    encoded_prefix = "my%20clips/%C3%BCn%C3%AF%2B~%20%281%29"
    if not link.startswith(f"{endpoint}/clips/{encoded_prefix}/"):
        raise Failure(f"the link {link} does not lie under the public base URL and the encoded prefix")
    bucket = os.path.join(store, "objects", "clips")
    objects = [os.path.join(folder, name) for folder, _, names in os.walk(bucket) for name in names
               if not name.endswith(".content-type") and name != "kivo-test.txt"]
    with open(video, "rb") as f:
        original = f.read()
    if len(objects) != 1 or open(objects[0], "rb").read() != original:
        raise Failure(f"the S3 peer should hold the clip's bytes: {objects}")
    if not os.path.isfile(os.path.join(bucket, prefix, "kivo-test.txt")):
        raise Failure("the target test's file should lie where uploads go")
    if os.path.relpath(objects[0], bucket) != f"{prefix}/{item['id']}.mp4":
        raise Failure(f"the object should be stored under the prefix as typed: {objects[0]}")
    fetched = os.path.join(desktop.root, "fetched.mp4")
    curl = subprocess.run(["curl", "-sS", "--fail", "-o", fetched, link], capture_output=True, text=True)
    if curl.returncode != 0 or open(fetched, "rb").read() != original:
        raise Failure(f"curl should fetch the clip's bytes from its link {link}: {curl.stderr.strip()}")
    app.click(dialog_button(app, "Done"))

    wait_for_link_shown(app, desktop, "Shared one", link)

    def open_in_browser(url):
        button = (f"//div[contains(@class, 'detail-link')][.//*[normalize-space(.)={json.dumps(url)}]]"
                  "//button[normalize-space(.)='Open in browser']")

        def clicked():
            # A toast may lie over the button for a while: the click is tried again.
            found = app.find_xpath(button)
            if found:
                app.click(found[0])
            return bool(found)
        wait_for(f"a click on the link {url}", clicked, timeout=30)

    def opened_links():
        with contextlib.suppress(OSError), open(opened, encoding="utf-8") as f:
            return f.read().split()
        return []

    open_in_browser(odd_link)
    wait_for('"That is not a web link."', lambda: "That is not a web link." in toast_texts(app), timeout=20)
    open_in_browser(link)
    wait_for("the web link handed to the desktop", opened_links, timeout=20)
    if opened_links() != [link]:
        raise Failure(f"only the web link should have been opened: {opened_links()}")
    if len(kivo_windows(desktop)) != 1:
        raise Failure("a link opened a window of the program's own")


def s3_target_messages(desktop, binary, context):
    """The S3 editor says what to fix: the empty fields' reason on the screen; under the program's
    own "Enter a valid URL: relative URL without a base" (an endpoint without its scheme) and
    "Invalid bucket settings: invalid IPv4 address" (an IP endpoint without path-style URLs) a
    plain line. A public base URL typed with a space, an upper-case host and a trailing "/" gives
    links as the URL parser serialises the base: the Test finds that the link serves the file, an
    upload's link fetches the clip's bytes, and a link already in library.json stays as it was.
    With nothing listening, the Test and its log line name the host, the port and the cause
    (never the signed address), and the upload dialog adds a hint under "error sending request"."""
    secret = "e2e secret"
    desktop.start_keyring()
    store = os.path.join(desktop.root, "s3")
    # The bucket's folder, served under a second name with a space in it: a public folder.
    os.makedirs(os.path.join(store, "objects", "clips"))
    os.symlink("clips", os.path.join(store, "objects", "my public"))
    peer = desktop._spawn(["/usr/bin/python3", FAKE_S3, "--access-key", "AKIDE2E", "--secret", secret,
                           "--store", store], stdout=subprocess.PIPE)
    first = peer.stdout.readline().decode().split()
    if len(first) != 2 or first[0] != "PORT":
        raise Failure("the loopback S3 peer did not start")
    port = first[1]

    old_link = f"http://LOCALHOST:{port}/my public/clips/01JBZ0000000000000000000OL.mp4"
    library, video, fresh = seeded_clip(desktop, "Fresh one", 3, "01JBZ0000000000000000000FR")
    _, _, old = seeded_clip(desktop, "Old one", 2, "01JBZ0000000000000000000OL", uploads=[
        {"target": "earlier", "url": old_link, "uploadedAt": "2026-01-02T03:05:00Z"}])
    with open(os.path.join(library, "library.json"), "w", encoding="utf-8") as f:
        json.dump({"version": 1, "items": [fresh, old]}, f)

    app = start_app(context)
    open_view(app, "Settings")
    app.click(wait_for("the button to add an S3 bucket", lambda: app.find_xpath(
        "//section[@aria-label='Other upload targets']//button[normalize-space(.)='S3 bucket']"))[0])

    def on_screen(text):
        # Shown as text in the dialog (not only as the grey button's tooltip).
        return app.script("const s = document.querySelector('[role=dialog] [role=status]'); return !!s && "
                          "s.textContent.includes(arguments[0]) && s.getClientRects().length > 0", text)

    wait_for("the empty fields' reason in the editor", lambda: on_screen(
        "Endpoint, bucket, access key and public URL are required."), timeout=20)
    for label, value in (("Name", "Loopback"), ("Endpoint", f"127.0.0.1:{port}"), ("Bucket", "clips"),
                         ("Public base URL", f"http://LOCALHOST:{port}/my public/"), ("Key prefix", "clips"),
                         ("Access key ID", "AKIDE2E"), ("Secret access key", secret)):
        app.replace_text(dialog_field(app, label), value)

    def refused_with(message, advice):
        app.click(dialog_button(app, "Save target"))
        alert = wait_for(f'"{message}" in the editor', lambda: app.script(
            "const a = document.querySelector('[role=dialog] [role=alert]'); return a && a.textContent"), timeout=30)
        wait_for(f'"{message}" with "{advice}"', lambda: (app.script(
            "const a = document.querySelector('[role=dialog] [role=alert]'); return a && a.textContent") or ""
        ) == message + advice, timeout=20)
        return alert

    refused_with("Enter a valid URL: relative URL without a base", "The endpoint must start with https:// or http://.")
    app.replace_text(dialog_field(app, "Endpoint"), f"http://127.0.0.1:{port}")
    refused_with("Invalid bucket settings: invalid IPv4 address",
                 "Turn on path-style URLs for an endpoint given as an IP address.")
    app.click(app.button("Path-style URLs"))
    app.click(dialog_button(app, "Save target"))
    wait_for("the editor closed", lambda: not app.find("[role=dialog]"), timeout=30)

    # The Test: the object put, and fetched at a link made from the serialised base.
    app.click(app.button("Test Loopback", timeout=30))
    wait_for("the target test's finding", lambda: "Uploads work, and the public link serves the file."
             in app.page_text(), timeout=60)

    open_view(app, "Library")

    def upload_from_details(title):
        app.click_at(app.button(f"Open {title}", timeout=60), -70, 35)
        wait_for(f"the details of {title}", lambda: app.find_xpath(
            f"//aside[@aria-label='Details']//*[@title='{title}']"))
        app.click_button("Upload")
        choice = wait_for("the target's choice", lambda: app.find_xpath(
            "//*[@role='dialog']//select/option[starts-with(normalize-space(.), 'Loopback')]"))[0]
        app.click(choice)
        app.click(dialog_button(app, "Upload"))

    upload_from_details("Fresh one")
    link = wait_for("the link of the upload", lambda: app.script(
        "const p = document.querySelector('[role=dialog] .done .path'); return p && p.textContent"), timeout=120)
    expected = f"http://localhost:{port}/my%20public/clips/{fresh['id']}.mp4"
    if link != expected:
        raise Failure(f"the link should join the key to the serialised base: {link!r}, not {expected!r}")
    fetched = os.path.join(desktop.root, "fetched.mp4")
    curl = subprocess.run(["curl", "-sS", "--fail", "-o", fetched, link], capture_output=True, text=True)
    with open(video, "rb") as f:
        original = f.read()
    if curl.returncode != 0 or open(fetched, "rb").read() != original:
        raise Failure(f"curl should fetch the clip's bytes from its link {link}: {curl.stderr.strip()}")
    app.click(dialog_button(app, "Done"))
    items = {i["id"]: i for i in wait_for("the upload in library.json", lambda: [
        i for i in library_items(desktop) if i["uploads"] and i["id"] == fresh["id"]] and library_items(desktop))}
    if [u["url"] for u in items[old["id"]]["uploads"]] != [old_link]:
        raise Failure(f"the link already in library.json should stay as it was: {items[old['id']]['uploads']}")

    # Nothing listening any more: the Test names host, port and cause; the upload keeps its line
    # and gets a hint.
    stop(peer)
    open_view(app, "Settings")
    app.click(app.button("Test Loopback", timeout=30))
    reached = (f"The test upload could not reach 127.0.0.1 port {port}: connection refused. Check that the S3 "
               "service runs there and that the endpoint's address and port are right.")
    wait_for("the test's cause", lambda: reached in app.page_text(), timeout=60)
    logged = wait_for("the test's log line", lambda: [
        line for line in desktop.program_log().splitlines() if "target_test failed:" in line], timeout=20)
    if reached not in logged[-1] or "X-Amz" in desktop.program_log():
        raise Failure(f"the log line should name host, port and cause, and never the signed address: {logged[-1]}")

    open_view(app, "Library")
    upload_from_details("Old one")
    refused = wait_for("the failed upload in the dialog", lambda: app.script(
        "const p = document.querySelector('[role=dialog] [role=alert]'); return p && p.textContent"), timeout=120)
    hint = "The target's Test in Settings names the cause."
    if not refused.strip().startswith("error sending request") or hint not in refused:
        raise Failure(f"the upload should keep its words and add a hint: {refused!r}")


FAKE_SHARING_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "share",
                                   "fake_sharing_server.py")
# The key the loopback sharing server issues to a new account.
ISSUED_KEY = "issued-key"


def server_requests(store):
    with contextlib.suppress(OSError), open(os.path.join(store, "requests.jsonl"), encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]
    return []


def sharing_to_own_server(desktop, binary, context):
    """The sharing server added in Settings → Kivo at its address, an account made there (its key in
    the Secret Service, never in the settings file or the log), a clip uploaded to it from the upload
    dialog with a title of the user's own: the server gets the file byte for byte and signed requests,
    and the share link it answers after processing shows on the clip and lands in library.json."""
    desktop.start_keyring()
    store = os.path.join(desktop.root, "sharing")
    os.makedirs(store)
    # Every account request must carry the device's signature; the link comes on the second poll.
    peer = desktop._spawn(["/usr/bin/python3", FAKE_SHARING_SERVER, "--api-key", ISSUED_KEY, "--require-signature",
                           "--mode", "ready:2", "--store", store], stdout=subprocess.PIPE)
    first = peer.stdout.readline().decode().split()
    if len(first) != 2 or first[0] != "PORT":
        raise Failure("the loopback sharing server did not start")
    address = f"http://127.0.0.1:{first[1]}"

    library, video, item = seeded_clip(desktop, "Shared one", 3, "01JBZ0000000000000000000KV")
    with open(os.path.join(library, "library.json"), "w", encoding="utf-8") as f:
        json.dump({"version": 1, "items": [item]}, f)

    app = start_app(context)

    # The server, added with its address (this build names no server, so the address is asked; one
    # the address rule refuses is shown at the field and nothing is stored).
    open_view(app, "Settings")
    app.click_button("Add Kivo server")
    app.replace_text(dialog_field(app, "Address"), "kivo.example")
    app.click(dialog_button(app, "Save"))
    wait_for("the address rule's message at the field", lambda: app.find_xpath(
        "//*[@role='dialog']//*[@role='alert' and contains(normalize-space(.), "
        "'Enter a valid URL: relative URL without a base')]"), timeout=20)
    if os.path.exists(os.path.join(desktop.config_dir, "settings.json")) and [
            t for t in settings_file(desktop).get("targets", []) if t.get("kind") == "fennoWick"]:
        raise Failure("a refused server address was stored")
    app.replace_text(dialog_field(app, "Address"), address)
    app.click(dialog_button(app, "Save"))
    wait_for('"Kivo server added"', lambda: "Kivo server added" in toast_texts(app), timeout=20)
    wait_for("the address in settings.json", lambda: [
        t for t in settings_file(desktop).get("targets", []) if t.get("kind") == "fennoWick"
        and t.get("baseUrl") == address], timeout=20)
    wait_for("the address dialog closed", lambda: not app.find("[role=dialog]"), timeout=20)

    # An account made there; the server's answer to the account check names the user.
    open_dialog(app, "Create account")
    app.replace_text(dialog_field(app, "Username"), "tester")
    app.replace_text(dialog_field(app, "Email"), "tester@example.com")
    app.click(dialog_button(app, "Create account"))
    wait_for('"Signed in as tester"', lambda: "Signed in as tester" in toast_texts(app), timeout=30)
    wait_for("the account's name in the Kivo section", lambda: app.find_xpath(
        "//section[@id='kivo']//*[contains(@class, 'kivo-line') and normalize-space(.)='tester']"), timeout=30)
    if app.find(".save-bar.shown"):
        raise Failure('Settings says "You have unsaved changes." after only the server and the account changed')
    target = [t for t in settings_file(desktop)["targets"] if t.get("kind") == "fennoWick"][0]
    stored = subprocess.run(["secret-tool", "lookup", "service", "io.kivo.app", "user", f"target:{target['id']}"],
                            env=desktop.env(), capture_output=True, text=True)
    if stored.stdout != ISSUED_KEY:
        raise Failure(f"the Secret Service does not hold the account's key: {stored.stdout!r} {stored.stderr.strip()}")
    registered = [r for r in server_requests(store) if r["path"] == "/v1/auth/register"]
    if len(registered) != 1 or not registered[0]["signed"]:
        raise Failure(f"the account should be made by one signed request: {registered}")

    # The upload, from the clip's details, under a title of the user's own.
    open_view(app, "Library")
    app.click_at(app.button("Open Shared one", timeout=60), -70, 35)
    wait_for("the details of Shared one", lambda: app.find_xpath("//aside[@aria-label='Details']//*[@title='Shared one']"))
    app.click_button("Upload")
    app.click(wait_for("the server's choice", lambda: app.find_xpath(
        f"//*[@role='dialog']//select/option[normalize-space(.)={json.dumps(target['label'] + ' (Kivo server)')}]"))[0])
    app.replace_text(dialog_field(app, "Title"), "Round two, on the server")
    app.click(dialog_button(app, "Upload"))
    link = wait_for("the link of the upload", lambda: app.script(
        "const p = document.querySelector('[role=dialog] .done .path'); return p && p.textContent"), timeout=120)
    if link != "https://share.example/c/2":
        raise Failure(f"the dialog shows {link}, not the link the server answered after processing")
    with open(video, "rb") as f:
        original = f.read()
    uploaded = os.path.join(store, "uploads", "clip-1")
    if not os.path.exists(uploaded) or open(uploaded, "rb").read() != original:
        raise Failure("the server should hold the clip's bytes, unchanged")
    requests = server_requests(store)
    asked = [r for r in requests if r["path"] == "/v1/clips/upload-url"]
    if len(asked) != 1 or not asked[0]["signed"] or json.loads(asked[0]["body"]).get("title") != "Round two, on the server":
        raise Failure(f"the upload should be asked for once, signed, under the title typed: {asked}")
    put = [r for r in requests if r["path"] == "/upload/clip-1"]
    if len(put) != 1 or any(name.lower() in ("authorization", "x-kivo-signature") for name, _ in put[0]["headers"]):
        raise Failure(f"the file should go to the upload address once, without the account's key: {put}")
    app.click(dialog_button(app, "Done"))

    wait_for_link_shown(app, desktop, "Shared one", link)

    # The key is nowhere in the clear: not in the settings, the library or either log.
    app.quit()
    kept = {"settings.json": os.path.join(desktop.config_dir, "settings.json"),
            "library.json": os.path.join(library, "library.json")}
    for name, path in kept.items():
        with open(path, encoding="utf-8") as f:
            if ISSUED_KEY in f.read():
                raise Failure(f"the account's key was written into {name}")
    with open(app.log_path, encoding="utf-8", errors="replace") as f:
        output = f.read()
    if ISSUED_KEY in desktop.program_log() or ISSUED_KEY in output:
        raise Failure("the account's key is in the program's log")


def page_process_ends(desktop, binary, context):
    """The page's process dies under the window: the page is loaded again and works (capture starts
    and stops from it)."""
    app = start_app(context)
    app.page_may_crash = True
    app.button("Start capture", timeout=30)

    def page_processes():
        found = []
        for child in subprocess.run(["pgrep", "-P", str(app.process.pid)], capture_output=True,
                                    text=True).stdout.split():
            with contextlib.suppress(OSError), open(f"/proc/{child}/comm", encoding="utf-8") as f:
                if f.read().strip().startswith("WebKitWebProces"):
                    found.append(int(child))
        return found

    dying = wait_for("the page's process", page_processes, timeout=30)
    for pid in dying:
        os.kill(pid, 9)
    wait_for("the page loaded again", lambda: "ended unexpectedly (crashed); reloading the page" in app.log_text(), timeout=30)
    app.new_session()
    start_capture(app)
    app.click_button("Stop capture")
    app.button("Start capture", timeout=30)
    if not app._alive() or set(page_processes()) & set(dying):
        raise Failure("the page should run in a new process")


LATE_CALLS = """
window.__lateAnswers = [];
for (let i = 0; i < arguments[0]; i++) {
  // Answers the size of a library listing: the old bridge's fault showed with answers that make
  // the engine allocate, not with tiny ones.
  const items = Array.from({length: 3000}, (_, k) => ({title: 'clip ' + k, path: '/home/user/Kivo/' + k + '.mp4', n: k}));
  window.__kivo.invoke('test_late_answer', {seconds: arguments[1] + i * arguments[2], value: {n: i, items}})
    .then((value) => window.__lateAnswers.push(value), (error) => window.__lateAnswers.push({error}));
}
return null;
"""


# Page script that tries to take the answers and events meant for the page: redefining, assigning
# or deleting window.__kivo, changing its functions, attaching a second set of them.
TAKE_THE_BRIDGE = """
const original = window.__kivo;
window.__taken = [];
const wrapper = Object.freeze({...original, answer: (id) => window.__taken.push(id),
                               dispatch: (event) => window.__taken.push(event)});
const attempts = {
  redefine: () => Object.defineProperty(window, '__kivo', {value: wrapper, configurable: true}),
  assign: () => { 'use strict'; window.__kivo = wrapper; },
  remove: () => { 'use strict'; delete window.__kivo; },
  replaceAnswer: () => { 'use strict'; original.answer = wrapper.answer; },
  attachAgain: () => { if (!original.attach(wrapper)) throw new Error('refused'); },
};
const outcome = {};
for (const [name, attempt] of Object.entries(attempts)) {
  try { attempt(); outcome[name] = 'done'; } catch (e) { outcome[name] = 'refused'; }
}
return {outcome, same: window.__kivo === original};
"""


def late_answers(desktop, binary, context):
    """Commands that answer long after the page last sent anything (past the ~10 s after which
    WebKit drops its script context for messages) reach the page once each, with their own value,
    and the program lives on and answers normally. Page script cannot replace or wrap the object
    the answers come through: they keep reaching the page's own bridge, and only it."""
    app = start_app(context)
    app.button("Start capture", timeout=30)
    # The Library at rest sends nothing (the Capture view asks for its window's state every few seconds).
    open_view(app, "Library")
    time.sleep(2)
    for round_ in range(2):
        # Five calls at once, answering 12 to 15 s later; nothing else is sent meanwhile.
        app.script(LATE_CALLS, 5, 12, 0.75)
        time.sleep(16)
        wait_for("five late answers",
                 lambda: app._alive() and (app.script("return window.__lateAnswers.length") or 0) >= 5, timeout=30)
        time.sleep(1)
        answers = app.script("return window.__lateAnswers.map((a) => ({n: a.n, items: (a.items || []).length,"
                             " last: a.items && a.items.length ? a.items[a.items.length - 1].path : null, error: a.error && String(a.error)}))")
        if sorted(a.get("n", -1) for a in answers) != list(range(5)) or any(
                a["items"] != 3000 or a["last"] != "/home/user/Kivo/2999.mp4" for a in answers):
            raise Failure(f"round {round_ + 1}: each call should get its own answer once: {answers}")
    taken = app.script(TAKE_THE_BRIDGE)
    if not taken["same"] or any(result != "refused" for result in taken["outcome"].values()):
        raise Failure(f"page script changed window.__kivo: {taken}")
    # Normal use goes on: commands answer, capture starts and stops.
    open_view(app, "Capture")
    for name in ("get_status", "get_settings", "library_list"):
        got = app.script_async("const done = arguments[arguments.length - 1];"
                               "window.__kivo.invoke(arguments[0]).then(() => done(true), (e) => done(String(e)));",
                               name)
        if got is not True:
            raise Failure(f"{name} after the late answers: {got}")
    start_capture(app)
    app.click_button("Stop capture")
    app.button("Start capture", timeout=30)
    taken = app.script("return window.__taken")
    if taken:
        raise Failure(f"page script read what was meant for the page's bridge: {taken[:5]}")
    app._alive()


def library_opened_cold(desktop, binary, context):
    """Forty videos put into the library folder by hand, the program started and the Library
    opened: every card gets its thumbnail (made while the page waits, long after it last sent
    anything), and the program lives on."""
    clips = os.path.join(desktop.home, "Kivo", "clips")
    os.makedirs(clips)
    for n in range(40):
        make_video(os.path.join(clips, f"Dropped {n:02}.mp4"), 1)
    app = start_app(context)
    open_view(app, "Library")
    # Every card has its thumbnail; those on screen are drawn (the others load as they scroll in).
    def drawn():
        app._alive()
        state = app.script(
            "const cards = document.querySelectorAll('.library-card').length;"
            "const imgs = [...document.querySelectorAll('.library-card .card-thumb img')];"
            "const shown = imgs.filter(i => i.getBoundingClientRect().top < window.innerHeight);"
            "return [cards, imgs.length, shown.length, shown.filter(i => i.complete && i.naturalWidth > 0).length]")
        made = [i for i in library_items(desktop) if i.get("thumbnail")]
        print(f"cards, thumbnails, on screen, drawn: {state}; thumbnails in library.json: {len(made)}", flush=True)
        # The page shows the first cards and more as asked; every card shown has its picture.
        return len(made) == 40 and state[0] > 0 and state[1] == state[0] and state[2] > 0 and state[2] == state[3]

    wait_for("forty thumbnails made, the cards shown with theirs drawn", drawn, timeout=300, step=2)
    app._alive()


def told_while_in_the_tray(desktop, binary, context):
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
    wait_for('a "Clip saved" notification', lambda: [
        n for n in desktop.read_notifications() if n.get("summary") == "Clip saved"], timeout=60)
    told = wait_for("a notification about library.json", lambda: [
        n for n in desktop.read_notifications() if "library.json could not be read" in n.get("body", "")], timeout=30)
    if len(told) != 1 or "restored the last saved copy" not in told[0]["body"]:
        raise Failure(f"the repair should be told once: {desktop.read_notifications()}")
    kept = library_items(desktop)
    if len(kept) != 2 or item["id"] not in [i["id"] for i in kept]:
        raise Failure(f"library.json should hold the restored clip and the new one: {library_items(desktop)}")
    app.quit()


def save_buttons_disabled(app):
    return app.script("const b = [...document.querySelectorAll('button')].filter(e => /^Save last /.test("
                      "e.textContent.trim())); return b.length > 0 && b.every(e => e.disabled)")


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


def last_saved_passes_over_adopted(desktop, binary, context):
    """A video lying in the library's clips folder, newer than every clip saved, is adopted into the
    library but "Last saved" shows the clip this program saved."""
    library, _, item = seeded_clip(desktop, "Saved by Kivo", 2, "01JBZ0000000000000000000KS",
                                   createdAt="2026-01-02T03:04:05Z")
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
    wait_for("the saved clip in the last-saved panel", lambda: app.script(
        "const f = document.querySelector('.last-saved .title-field'); return f && f.value") == item["title"],
        timeout=30)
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


def small_window(desktop, binary, context):
    """At the smallest window (920x650) the buffer length's hours, minutes and seconds stand on one
    line, and "Stop capture" and, with Zuradi open, "Close Zuradi" show without scrolling."""
    os.makedirs(desktop.config_dir, exist_ok=True)
    with open(os.path.join(desktop.config_dir, "window-state.json"), "w", encoding="utf-8") as f:
        json.dump({"x": 20, "y": 20, "width": 920, "height": 650, "maximized": False}, f)
    desktop.start_test_picture()
    app = start_app(context)
    size = wait_for("the window at 920x650", lambda: app.script(
        "return [window.innerWidth, window.innerHeight]"), timeout=30)
    if size[0] > 940 or size[1] > 670:
        raise Failure(f"the window should open at its smallest size, not {size}")
    tops = wait_for("the buffer length's fields", lambda: app.script(
        "const f = ['capture-buffer-seconds-h', 'capture-buffer-seconds-m', 'capture-buffer-seconds']"
        ".map(id => document.getElementById(id)); if (f.some(e => !e)) return null;"
        "return f.map(e => Math.round(e.getBoundingClientRect().top))"), timeout=30)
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
        wait_for("the buffer length's fields beside its chips", lambda: (lambda r: r and r[2] < r[1] and r[0] < r[3])(
            app.script(row)), timeout=15)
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


def capture_states(app, tray):
    """One look at the page (the header's label and time, the side bar's chip) and then the tray."""
    page = app.script("const t = (css) => { const e = document.querySelector(css); return e ? e.textContent : ''; };"
                      "return [t('.capture-header .capture-label'), t('.capture-header .capture-time'),"
                      "t('.status-chip .status-text'), t('.status-chip .status-time')]")
    return {"label": page[0], "time": page[1], "chip": page[2], "chip_time": page[3], "tray": tray.tooltip()}


def clock_seconds(text):
    found = re.match(r"(\d+):(\d\d)", text or "")
    return int(found.group(1)) * 60 + int(found.group(2)) if found else -1


def recording_shown_and_saved(desktop, binary, context):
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
    tray_held = {int(found.group(1)) for s in saving for found in [re.search(r"saving the recording… (\d+) s", s["tray"])]
                 if found}
    # One length all along, the same on the page and the tray (which rounds where the page counts
    # whole seconds), and not less than the page showed before the click.
    if (len(held) != 1 or len(tray_held) > 1 or any(abs(t - min(held)) > 1 for t in tray_held)
            or min(held) < clock_seconds(before["time"])):
        raise Failure(f"the length shown while saving should stay at the click ({before}): {saving}")
    if first["chip"] != "Saving the recording…" or first["chip_time"] != first["time"]:
        raise Failure(f"the side bar should tell the same as the header: {first}")
    if not any("saving the recording" in s["tray"] for s in saving):
        trays = [s["tray"] for s in saving]
        raise Failure(f'the tray should say "saving the recording…" while the page does: {trays}')
    after = wait_for("the state after the save", lambda: (lambda look: look if look["label"] == "Replay buffer on"
                                                         and "buffering" in look["tray"] else None)(
        capture_states(app, tray)), timeout=30)
    recordings = [i for i in library_items(desktop) if i["kind"] == "recording"]
    if len(recordings) != 1:
        raise Failure(f"library.json should hold the one recording: {library_items(desktop)}")
    seconds = probe_seconds(recordings[0]["path"])
    if seconds > clock_seconds(first["time"]) + 3 or seconds < clock_seconds(first["time"]) - 2:
        raise Failure(f"the recording lasts {seconds:.1f} s; the page showed {before['time']} at the click")
    print(f"stopped at {before['time']}, saving shown as {first['time']}, then {after['label']}", flush=True)
    app.quit()


SCENARIOS = {
    "recording_stop": recording_shown_and_saved,
    "first_save": first_save,
    "small_window": small_window,
    "last_saved": last_saved_passes_over_adopted,
    "sharing_server": sharing_to_own_server,
    "sound": capture_with_sound,
    "told_in_tray": told_while_in_the_tray,
    "page_crash": page_process_ends,
    "late_answer": late_answers,
    "library_cold": library_opened_cold,
    "sharing": sharing_to_s3,
    "tray": tray_and_exit,
    "zuradi": zuradi_saves_a_range,
    "zuradi_first_picture": zuradi_first_picture,
    "library": library_walk,
    "settings_restart": settings_hold_after_restart,
    "damaged_files": damaged_files_recovered,
    "capture_save": capture_and_save,
    "first_run": first_run_without_ffmpeg,
    "restart": restart_in_place,
    "no_tray": without_a_tray,
    "unsaved_settings": unsaved_settings_kept,
    "s3_messages": s3_target_messages,
}

if __name__ == "__main__":
    try:
        sys.exit(run_scenarios(SCENARIOS))
    except Failure:
        sys.exit(1)
