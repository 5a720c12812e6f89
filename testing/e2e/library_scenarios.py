"""Scenarios of the Library view: the walk through a clip's actions, and a library opened cold."""
import json
import os

from desktop import Failure, probe_seconds, wait_for
from media import make_video
from page import (
    library_by_title,
    library_items,
    open_view,
    save_in_file_dialog,
    scenario,
    start_app,
    toast_texts,
    type_when_ready,
)


@scenario
def library(desktop, binary, context):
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
    wait_for(
        "two cards with their thumbnails drawn",
        lambda: app.script(
            "const imgs = [...document.querySelectorAll('.library-card .card-thumb img')];"
            "return imgs.length === 2 && imgs.every(i => i.complete && i.naturalWidth > 0)"
        ),
        timeout=60,
    )
    items = library_by_title(desktop)
    if sorted(items) != ["Kept one", "Kept two"]:
        raise Failure(f"library.json should hold the two clips: {sorted(items)}")

    # Play one in the detail panel.
    # The card's action bar lies over the middle of its picture: open it from the lower left.
    app.click_at(app.button("Open Kept one"), -70, 35)
    wait_for("the player", lambda: app.find(".library-detail video"), timeout=20)
    app.script("const v = document.querySelector('.library-detail video'); v.muted = true; v.play(); return 1")
    wait_for(
        "the video playing",
        lambda: app.script(
            "const v = document.querySelector('.library-detail video'); return v.readyState >= 2 && v.currentTime > 0.5"
        ),
        timeout=30,
    )
    # Paused before trimming: on a crowded machine WebKit's page process has died under a video
    # that plays while the trimmer seeks it (the program loads the page again, but the driver's
    # session ends with it).
    app.script("document.querySelector('.library-detail video').pause(); return 1")

    # Trim the first second off into a new clip.
    app.click_button("Trim")
    type_when_ready(app, "[aria-label='Trim start']", "\ue014" * 20, clear=False)  # arrow right
    app.click_button("Save as new clip", timeout=30)
    wait_for(
        'a "Saved trimmed clip" toast',
        lambda: [t for t in toast_texts(app) if t.startswith("Saved trimmed clip")],
        timeout=60,
    )
    trimmed = wait_for(
        "the trimmed clip in library.json",
        lambda: [i for i in library_items(desktop) if i["title"] not in ("Kept one", "Kept two")],
        timeout=20,
    )[0]
    seconds = probe_seconds(trimmed["path"])
    if not 0.5 < seconds < 5.9:
        raise Failure(f"the trimmed clip lasts {seconds:.2f} s of 6 s")

    # Rename the new clip (shown in the details now) from the details' header.
    wait_for(
        "the details of the trimmed clip",
        lambda: app.find_xpath(f"//aside[@aria-label='Details']//*[@title={json.dumps(trimmed['title'])}]"),
        timeout=20,
    )
    app.click_button("Rename")
    title = wait_for("the title field", lambda: app.find("aside[aria-label='Details'] input[aria-label='Title']"))[0]
    app.replace_text(title, "Boss fight, round two\ue007")  # Enter
    wait_for(
        "the new title in library.json",
        lambda: library_by_title(desktop).get("Boss fight, round two", {}).get("id") == trimmed["id"],
        timeout=20,
    )
    wait_for(
        "the new title in the details",
        lambda: app.find_xpath("//aside[@aria-label='Details']//h2[normalize-space(.)='Boss fight, round two']"),
        timeout=20,
    )

    # Export a copy of the large clip under 5 MB through the export dialog and the save dialog.
    app.click_at(app.button("Open Kept one"), -70, 35)
    wait_for("the details of Kept one", lambda: app.find_xpath("//aside[@aria-label='Details']//*[@title='Kept one']"))
    app.click_button("Export…")
    app.click(
        wait_for(
            'the "Custom size" choice',
            lambda: app.find_xpath("//label[.//*[normalize-space(.)='Custom size']]/input[@type='radio']"),
        )[0]
    )
    app.replace_text(wait_for("the custom size field", lambda: app.find("#export-custom"))[0], "5\ue007")
    wait_for(
        "the custom size of 5 MB",
        lambda: app.script("const f = document.querySelector('#export-custom'); return f && f.value") == "5",
    )
    app.click_button("Save as…")
    exported = os.path.join(desktop.root, "exports", "Kept one, small.mp4")
    os.makedirs(os.path.dirname(exported))
    save_in_file_dialog(desktop, "Save a copy", exported)
    wait_for(
        "the export to finish",
        lambda: app.find_xpath("//*[@role='dialog']//p[normalize-space(.)='Saved']"),
        timeout=120,
    )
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


@scenario
def library_cold(desktop, binary, context):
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
            "return [cards, imgs.length, shown.length, shown.filter(i => i.complete && i.naturalWidth > 0).length]"
        )
        made = [i for i in library_items(desktop) if i.get("thumbnail")]
        print(f"cards, thumbnails, on screen, drawn: {state}; thumbnails in library.json: {len(made)}", flush=True)
        # The page shows the first cards and more as asked; every card shown has its picture.
        return len(made) == 40 and state[0] > 0 and state[1] == state[0] and state[2] > 0 and state[2] == state[3]

    wait_for("forty thumbnails made, the cards shown with theirs drawn", drawn, timeout=300, step=2)
    app._alive()
