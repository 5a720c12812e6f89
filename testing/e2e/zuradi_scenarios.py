"""Scenarios of Zuradi: a range saved from the frozen buffer, and its first picture."""

from desktop import Failure, probe_seconds, wait_for
from page import buffered_seconds, library_items, scenario, start_app, start_capture


@scenario
def zuradi(desktop, binary, context):
    """Zuradi opened while capturing: the last 5 s chosen with the selection's keys and saved make
    a new clip of about 5 s, and capture keeps running."""
    desktop.start_test_picture()
    app = start_app(context)
    start_capture(app)
    wait_for("a few seconds in the buffer", lambda: buffered_seconds(app) >= 9, timeout=60)
    app.click_button("Zuradi")
    handle = wait_for(
        "Zuradi with the buffer", lambda: app.find("[aria-label='Zuradi'] [aria-label='Trim start']"), timeout=60
    )[0]
    # End puts the start at the end (the shortest selection), Shift+Left moves it 1 s, Left 0.1 s.
    keys = app._session
    keys("POST", f"/element/{handle}/value", {"text": "\ue010"})
    keys("POST", f"/element/{handle}/value", {"text": "\ue008" + "\ue012" * 4})
    keys("POST", f"/element/{handle}/value", {"text": "\ue012" * 8})
    wait_for(
        "a selection of 5 s",
        lambda: app.script("const z = document.querySelector('.zuradi-side .row strong'); return z && z.textContent")
        == "0:05.0",
        timeout=20,
    )
    app.click_button("Save 0:05 clip")
    items = wait_for("the range's clip in library.json", lambda: library_items(desktop), timeout=60)
    if len(items) != 1:
        raise Failure(f"library.json should hold the one clip: {items}")
    seconds = probe_seconds(items[0]["path"])
    if abs(seconds - 5) > 1.0:
        raise Failure(f"the range's clip lasts {seconds:.2f} s; 5 s were selected")
    wait_for(
        "the saved clip named in Zuradi",
        lambda: f"Saved “{items[0]['title']}”"
        in app.script("const z = document.querySelector('[aria-label=Zuradi]'); return z ? z.innerText : ''"),
        timeout=20,
    )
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


@scenario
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
    marks = wait_for(
        "the film strip in Zuradi",
        lambda: (lambda m: m if m and "filmstrip" in m else None)(app.script("return window.__zuradi")),
        timeout=90,
    )
    # Without sound devices there are no sound rows; their part still comes, and the note goes.
    wait_for("the sound rows' part in Zuradi", lambda: not app.find(".zuradi-drawing"), timeout=60)
    marks = app.script("return window.__zuradi")
    if "video" not in marks or marks["video"] >= marks["filmstrip"]:
        raise Failure(f"the video should reach the page before its film strip: {marks}")
    # When the web view opens the video is up to it (on a busy machine it can take seconds); the
    # player then shows the picture, not black and not the "Opening the video…" sign.
    wait_for(
        "the first picture in Zuradi's player",
        lambda: "picture" in (app.script("return window.__zuradi") or {}),
        timeout=60,
    )
    marks = app.script("return window.__zuradi")
    print(
        f"Zuradi marks (ms): video {marks['video']:.0f}, picture {marks['picture']:.0f}, "
        f"film strip {marks['filmstrip']:.0f}"
    )
    painted = app.script(
        "const v = document.querySelector('.zuradi-player video');"
        "return v && [v.readyState, v.videoWidth, v.seeking]"
    )
    if not painted or painted[0] < 2 or painted[1] == 0 or painted[2]:
        raise Failure(f"the player should hold a picture: readyState, width, seeking = {painted}")
    app.button("Stop capture", timeout=5)
