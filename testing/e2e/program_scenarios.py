"""Scenarios of the program around the page: a restart, the page's process ending, late answers."""
import contextlib
import os
import subprocess
import time

from desktop import Failure, wait_for
from page import open_view, scenario, start_app, start_capture


@scenario
def restart(desktop, binary, context):
    """The page asks the shell to restart the program: the placement is saved on the way out and the
    same process starts the program again in place, without handing over to itself: a second start
    in the log, the same process, its window back."""
    app = start_app(context)
    pid = app.process.pid
    state = os.path.join(desktop.config_dir, "window-state.json")
    # On this small screen the window opens maximised; un-maximised, its placement is known.
    app.script("window.__kivo.invoke('plugin:window|toggle_maximize', {});" "return 1")
    wait_for("a placement on record", lambda: os.path.exists(state), timeout=30)
    time.sleep(1.5)  # past the spacing of saves, so no late save of the move rewrites the file
    os.remove(state)
    # The driver's session ends with the process image, so its answer may not come back.
    try:
        app.script(
            "setTimeout(() => window.__kivo.invoke('plugin:process|restart').catch(() => null), 100);" "return 1"
        )
    except Failure:
        pass
    wait_for(
        "the program's second start",
        lambda: app._alive() and app.log_text().count("engine initialised") == 2,
        timeout=90,
    )
    if app.process.pid != pid:
        raise Failure("the program should start again in the same process")
    if not os.path.exists(state):
        raise Failure("the placement was not saved before the restart")
    wait_for("the window after the restart", lambda: app.log_text().count("window created") == 2, timeout=60)


@scenario
def page_crash(desktop, binary, context):
    """The page's process dies under the window: the page is loaded again and works (capture starts
    and stops from it)."""
    app = start_app(context)
    app.page_may_crash = True
    app.button("Start capture", timeout=30)

    def page_processes():
        found = []
        for child in subprocess.run(
            ["pgrep", "-P", str(app.process.pid)], capture_output=True, text=True
        ).stdout.split():
            with contextlib.suppress(OSError), open(f"/proc/{child}/comm", encoding="utf-8") as f:
                if f.read().strip().startswith("WebKitWebProces"):
                    found.append(int(child))
        return found

    dying = wait_for("the page's process", page_processes, timeout=30)
    for pid in dying:
        os.kill(pid, 9)
    wait_for(
        "the page loaded again",
        lambda: "ended unexpectedly (crashed); reloading the page" in app.log_text(),
        timeout=30,
    )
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


@scenario
def late_answer(desktop, binary, context):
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
        wait_for(
            "five late answers",
            lambda: app._alive() and (app.script("return window.__lateAnswers.length") or 0) >= 5,
            timeout=30,
        )
        time.sleep(1)
        answers = app.script(
            "return window.__lateAnswers.map((a) => ({n: a.n, items: (a.items || []).length,"
            " last: a.items && a.items.length ? a.items[a.items.length - 1].path : null, error: a.error && String(a.error)}))"
        )
        if sorted(a.get("n", -1) for a in answers) != list(range(5)) or any(
            a["items"] != 3000 or a["last"] != "/home/user/Kivo/2999.mp4" for a in answers
        ):
            raise Failure(f"round {round_ + 1}: each call should get its own answer once: {answers}")
    taken = app.script(TAKE_THE_BRIDGE)
    if not taken["same"] or any(result != "refused" for result in taken["outcome"].values()):
        raise Failure(f"page script changed window.__kivo: {taken}")
    # Normal use goes on: commands answer, capture starts and stops.
    open_view(app, "Capture")
    for name in ("get_status", "get_settings", "library_list"):
        got = app.script_async(
            "const done = arguments[arguments.length - 1];"
            "window.__kivo.invoke(arguments[0]).then(() => done(true), (e) => done(String(e)));",
            name,
        )
        if got is not True:
            raise Failure(f"{name} after the late answers: {got}")
    start_capture(app)
    app.click_button("Stop capture")
    app.button("Start capture", timeout=30)
    taken = app.script("return window.__taken")
    if taken:
        raise Failure(f"page script read what was meant for the page's bridge: {taken[:5]}")
    app._alive()
