#!/usr/bin/python3
"""Click-to-clip-saved through the real page, for page_bench, one save at a time on request.

Usage (inside dbus-run-session): page_save.py <kivo binary> <clip seconds>

The real program on a private 1280x720 screen with a moving test picture, driven through WebKit's
WebDriver: capture is started from the page and, once the buffer holds the clip length, the script
prints "ready". Then each line "save" on its standard input makes one save: the script waits for
the page to receive a status event (the engine sends one when a segment closes), clicks the save
button at once (a real pointer click) and prints "saved <ms> <phase ms>": the time from the click
reaching the page to the "Clip saved" toast appearing in it, and how long after that status event
the click reached the page, both taken by the page's own clock. page_bench makes its in-process
save at the same phase, so the two wait alike for the segment in which the request falls. "quit"
(or the end of the input) ends the program.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing", "e2e"))
from desktop import App, Desktop, Failure, wait_for  # noqa: E402
from page import buffered_seconds, set_clip_length, toast_texts  # noqa: E402

# Arms the page: the first click that reaches it and the first new "Clip saved" toast, by the
# page's clock. The program runs under its test-automation switch, so window.__kivo offers an
# observer of the events the shell hands the page: it notes when status events arrive (put in
# place once per page load).
ARM = """
const mark = {click: null, saved: null, status: null};
window.__kivoSaveMark = mark;
if (!window.__kivoObserving) {
  window.__kivoObserving = true;
  window.__kivo.observe((event, payload) => {
    if (payload && payload.type === 'status') window.__kivoLastStatus = performance.now();
  });
}
document.addEventListener('click', () => {
  if (mark.click === null) { mark.click = performance.now(); mark.status = window.__kivoLastStatus ?? null; }
}, {capture: true, once: true});
const seen = () => [...document.querySelectorAll('.toast .toast-message')]
    .some(e => e.textContent.startsWith('Clip saved'));
const observer = new MutationObserver(() => {
  if (mark.saved === null && seen()) { mark.saved = performance.now(); observer.disconnect(); }
});
observer.observe(document.body, {childList: true, subtree: true, characterData: true});
"""

# Answers once the page receives its next status event (null after 5 s without one).
NEXT_STATUS = """
const done = arguments[arguments.length - 1];
const before = window.__kivoLastStatus ?? null;
const started = performance.now();
const poll = () => {
  const now = window.__kivoLastStatus ?? null;
  if (now !== before) done(now);
  else if (performance.now() - started > 5000) done(null);
  else setTimeout(poll, 1);
};
poll();
"""


def save_once(app, seconds):
    # The toast of the previous save is gone first, so the next one is new.
    wait_for("no Clip saved toast", lambda: not [t for t in toast_texts(app) if t.startswith("Clip saved")], timeout=30)
    button = app.button(f"Save last {seconds} s")
    app.script(ARM)
    if app.script_async(NEXT_STATUS) is None:
        raise Failure("the page received no status event within 5 s")
    app.click_at(button, 0, 0)
    mark = wait_for(
        "the Clip saved toast",
        lambda: (lambda m: m if m and m["saved"] is not None else None)(app.script("return window.__kivoSaveMark")),
        timeout=60,
    )
    if mark["click"] is None or mark["status"] is None:
        raise Failure("the click did not reach the page")
    app.click_button("Done", timeout=30)  # the "Clip saved" dialog
    return mark["saved"] - mark["click"], mark["click"] - mark["status"]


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
            print("ready", flush=True)
            for line in sys.stdin:
                if line.strip() != "save":
                    break
                took, phase = save_once(app, seconds)
                print(f"saved {took:.1f} {phase:.1f}", flush=True)
        except Exception as error:
            print(f"page save failed: {error}\n{app.log_text()}", file=sys.stderr)
            return 1
        finally:
            app.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
