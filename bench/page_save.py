#!/usr/bin/python3
"""Click-to-clip-saved through the real page, for page_bench.

Usage (inside dbus-run-session): page_save.py <kivo binary> <clip seconds>

The real program on a private 1280x720 screen with a moving test picture, driven through WebKit's
WebDriver: capture is started from the page, and once the buffer holds the clip length the save
button is clicked (a real pointer click); the time runs from the click reaching the page to the
"Clip saved" toast appearing in it, both taken by the page's own clock. Median of three saves.
Prints "page_click_to_clip_saved: <ms> ms".
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing", "e2e"))
from desktop import App, Desktop, Failure, wait_for  # noqa: E402
from scenarios import buffered_seconds, set_clip_length, toast_texts  # noqa: E402

SAVES = 3

# Arms the page: the first click that reaches it and the first new "Clip saved" toast, by the
# page's clock.
ARM = """
const mark = {click: null, saved: null};
window.__kivoSaveMark = mark;
document.addEventListener('click', () => { if (mark.click === null) mark.click = performance.now(); },
                          {capture: true, once: true});
const seen = () => [...document.querySelectorAll('.toast .toast-message')]
    .some(e => e.textContent.startsWith('Clip saved'));
const observer = new MutationObserver(() => {
  if (mark.saved === null && seen()) { mark.saved = performance.now(); observer.disconnect(); }
});
observer.observe(document.body, {childList: true, subtree: true, characterData: true});
"""


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary, seconds = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    with Desktop(name="bench-save") as desktop:
        desktop.start_test_picture()
        app = App(desktop, binary)
        try:
            app.start()
            set_clip_length(app, seconds)
            app.click_button("Start capture")
            app.button("Stop capture", timeout=30)
            wait_for("the buffer to pass the clip length", lambda: buffered_seconds(app) >= seconds + 2, timeout=90)
            times = []
            for _ in range(SAVES):
                # The toast of the previous save is gone first, so the next one is new.
                wait_for("no Clip saved toast", lambda: not [t for t in toast_texts(app) if t.startswith("Clip saved")],
                         timeout=30)
                button = app.button(f"Save last {seconds} s")
                app.script(ARM)
                app.click_at(button, 0, 0)
                mark = wait_for("the Clip saved toast",
                                lambda: (lambda m: m if m and m["saved"] is not None else None)(
                                    app.script("return window.__kivoSaveMark")), timeout=60)
                if mark["click"] is None:
                    raise Failure("the click did not reach the page")
                times.append(mark["saved"] - mark["click"])
                app.click_button("Done", timeout=30)  # the "Clip saved" dialog
            times.sort()
            print(f"page_click_to_clip_saved: {times[len(times) // 2]:.0f} ms", flush=True)
        except Exception as error:
            print(f"page save failed: {error}\n{app.log_text()}", file=sys.stderr)
            return 1
        finally:
            app.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
