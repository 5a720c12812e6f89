#!/usr/bin/python3
"""Pictures of every view as a person sees them: the real program on a fresh HOME with a moving
test picture on the screen, three clips saved, then Capture, Zuradi, Library and Settings.

Usage: screenshots.py <kivo binary> <output folder> [WIDTHxHEIGHT]  (inside dbus-run-session)
The window opens at its default size, or at the given size (e.g. 920x650, its smallest).
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import App, Desktop, Failure, wait_for  # noqa: E402
from page import buffered_seconds, library_items, set_clip_length  # noqa: E402


def open_view(app, label):
    element = wait_for(
        f'the menu entry "{label}"',
        lambda: app.find_xpath(f"//nav[@aria-label='Main']//button[starts-with(@title, '{label} (')]"),
    )
    app.click(element[0])


def settle(seconds=1.5):
    # Let transitions and images finish before the picture is taken.
    time.sleep(seconds)


def place_window(desktop, size):
    """Starts the window at `size` ("WIDTHxHEIGHT"), centred, as if the user had left it so."""
    width, height = (int(n) for n in size.lower().split("x"))
    os.makedirs(desktop.config_dir, exist_ok=True)
    with open(os.path.join(desktop.config_dir, "window-state.json"), "w", encoding="utf-8") as f:
        json.dump(
            {
                "x": (desktop.width - width) // 2,
                "y": (desktop.height - height) // 2,
                "width": width,
                "height": height,
                "maximized": False,
            },
            f,
        )


def main(argv):
    if len(argv) not in (3, 4):
        print(f"usage: {argv[0]} <kivo> <output folder> [WIDTHxHEIGHT]", file=sys.stderr)
        return 2
    binary, out = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    os.makedirs(out, exist_ok=True)
    # A screen larger than the window, so the moving picture shows beside it and in the clips.
    with Desktop(width=1920, height=1080, name="screenshots") as desktop:
        desktop.start_test_picture()
        if len(argv) == 4:
            place_window(desktop, argv[3])
        app = App(desktop, binary)
        try:
            app.start()
            set_clip_length(app, 3)
            app.click_button("Start capture")
            app.button("Stop capture", timeout=30)
            wait_for("a few seconds in the buffer", lambda: buffered_seconds(app) >= 5, timeout=60)
            for n in range(1, 4):
                app.click_button("Save last 3 s", timeout=60)
                wait_for(f"clip {n} saved", lambda: len(library_items(desktop)) >= n, timeout=60)
                app.click_button("Done", timeout=30)  # the "Clip saved" dialog
                for close in app.find(".toast-close"):
                    app.click(close)
            settle()
            shots = []
            shots.append(desktop.screenshot(os.path.join(out, "capture.png")))

            app.click_button("Zuradi", timeout=30)
            app.button("Close Zuradi", timeout=30)
            # The picture is of Zuradi itself, not of its "Freezing the buffer…" while it starts.
            wait_for("Zuradi to open the buffer", lambda: "Freezing the buffer" not in app.page_text(), timeout=60)
            settle(3)
            shots.append(desktop.screenshot(os.path.join(out, "zuradi.png")))
            app.click_button("Close Zuradi")

            open_view(app, "Library")
            settle(3)
            shots.append(desktop.screenshot(os.path.join(out, "library.png")))

            open_view(app, "Settings")
            settle()
            shots.append(desktop.screenshot(os.path.join(out, "settings.png")))

            open_view(app, "Capture")
            app.click_button("Stop capture")
            for shot in shots:
                print(shot)
        except Exception as error:
            shot = desktop.screenshot(os.path.join(out, "failed.png"))
            print(f"screenshots failed: {error}\nscreen: {shot}\n--- kivo log ---\n{app.log_text()}", file=sys.stderr)
            return 1
        finally:
            app.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
