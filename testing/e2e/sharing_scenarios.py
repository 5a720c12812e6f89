"""Scenarios of sharing: an S3 target and its messages, and the sharing server."""
import contextlib
import json
import os
import re
import subprocess

from desktop import Failure, stop, wait_for
from media import seeded_clip
from page import (
    dialog_button,
    dialog_field,
    kivo_windows,
    library_items,
    open_dialog,
    open_view,
    scenario,
    settings_file,
    start_app,
    toast_texts,
    wait_for_link_shown,
)


FAKE_S3 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "share", "fake_s3.py")


@scenario
def sharing(desktop, binary, context):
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
    peer = desktop._spawn(
        ["/usr/bin/python3", FAKE_S3, "--access-key", "AKIDE2E", "--secret", secret, "--store", store],
        stdout=subprocess.PIPE,
    )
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
        desktop,
        "Shared one",
        3,
        "01JBZ0000000000000000000SH",
        uploads=[{"target": "elsewhere", "url": odd_link, "uploadedAt": "2026-01-02T03:05:00Z"}],
    )
    with open(os.path.join(library, "library.json"), "w", encoding="utf-8") as f:
        json.dump({"version": 1, "items": [item]}, f)

    app = start_app(context, path=f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}")

    # The target, added in Settings.
    open_view(app, "Settings")
    app.click(
        wait_for(
            "the button to add an S3 bucket",
            lambda: app.find_xpath(
                "//section[@aria-label='Other upload targets']//button[normalize-space(.)='S3 bucket']"
            ),
        )[0]
    )
    for label, value in (
        ("Name", "Loopback bucket"),
        ("Endpoint", endpoint),
        ("Bucket", "clips"),
        ("Public base URL", f"{endpoint}/clips"),
        ("Key prefix", prefix),
        ("Access key ID", "AKIDE2E"),
        ("Secret access key", wrong_secret),
    ):
        app.replace_text(dialog_field(app, label), value)
    app.click(app.button("Path-style URLs"))
    app.click(dialog_button(app, "Save target"))
    wait_for("the editor closed", lambda: not app.find("[role=dialog]"), timeout=30)
    targets = wait_for(
        "the target in settings.json",
        lambda: [t for t in settings_file(desktop).get("targets", []) if t.get("label") == "Loopback bucket"],
        timeout=20,
    )

    def stored_key():
        return subprocess.run(
            ["secret-tool", "lookup", "service", "io.kivo.app", "user", f"target:{targets[0]['id']}"],
            env=desktop.env(),
            capture_output=True,
            text=True,
        )

    wait_for("the wrong key in the Secret Service", lambda: stored_key().stdout == wrong_secret, timeout=20)

    # The upload with the wrong key, from the clip's details: the service's code and message, and
    # what to check.
    open_view(app, "Library")
    app.click_at(app.button("Open Shared one", timeout=60), -70, 35)
    wait_for(
        "the details of Shared one", lambda: app.find_xpath("//aside[@aria-label='Details']//*[@title='Shared one']")
    )

    def open_upload_dialog():
        open_dialog(app, "Upload")
        choice = wait_for(
            "the target's choice",
            lambda: app.find_xpath(
                "//*[@role='dialog']//select/option[starts-with(normalize-space(.), 'Loopback bucket')]"
            ),
        )[0]
        app.click(choice)
        app.click(dialog_button(app, "Upload"))

    open_upload_dialog()
    refused = wait_for(
        "the refusal in the upload dialog",
        lambda: app.script("const p = document.querySelector('[role=dialog] [role=alert]'); return p && p.textContent"),
        timeout=120,
    )
    expected = (
        "The server answered HTTP 403: SignatureDoesNotMatch: The request signature we calculated does not "
        "match the signature you provided. Check your key and signing method."
    )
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
    wait_for(
        "the target test's finding",
        lambda: "Uploads work, and the public link serves the file." in app.page_text(),
        timeout=60,
    )
    with open(os.path.join(desktop.config_dir, "settings.json"), encoding="utf-8") as f:
        written = f.read()
        if secret in written or wrong_secret in written:
            raise Failure("the secret key was written into settings.json")

    # The upload, from the clip's details.
    open_view(app, "Library")
    app.click_at(app.button("Open Shared one", timeout=60), -70, 35)
    wait_for(
        "the details of Shared one", lambda: app.find_xpath("//aside[@aria-label='Details']//*[@title='Shared one']")
    )
    open_upload_dialog()
    link = wait_for(
        "the link of the upload",
        lambda: app.script("const p = document.querySelector('[role=dialog] .done .path'); return p && p.textContent"),
        timeout=120,
    )
    encoded_prefix = "my%20clips/%C3%BCn%C3%AF%2B~%20%281%29"
    if not link.startswith(f"{endpoint}/clips/{encoded_prefix}/"):
        raise Failure(f"the link {link} does not lie under the public base URL and the encoded prefix")
    bucket = os.path.join(store, "objects", "clips")
    objects = [
        os.path.join(folder, name)
        for folder, _, names in os.walk(bucket)
        for name in names
        if not name.endswith(".content-type") and name != "kivo-test.txt"
    ]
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
        button = (
            f"//div[contains(@class, 'detail-link')][.//*[normalize-space(.)={json.dumps(url)}]]"
            "//button[normalize-space(.)='Open in browser']"
        )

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


@scenario
def s3_messages(desktop, binary, context):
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
    peer = desktop._spawn(
        ["/usr/bin/python3", FAKE_S3, "--access-key", "AKIDE2E", "--secret", secret, "--store", store],
        stdout=subprocess.PIPE,
    )
    first = peer.stdout.readline().decode().split()
    if len(first) != 2 or first[0] != "PORT":
        raise Failure("the loopback S3 peer did not start")
    port = first[1]

    old_link = f"http://LOCALHOST:{port}/my public/clips/01JBZ0000000000000000000KD.mp4"
    library, video, fresh = seeded_clip(desktop, "Fresh one", 3, "01JBZ0000000000000000000FR")
    _, _, old = seeded_clip(
        desktop,
        "Old one",
        2,
        "01JBZ0000000000000000000KD",
        uploads=[{"target": "earlier", "url": old_link, "uploadedAt": "2026-01-02T03:05:00Z"}],
    )
    with open(os.path.join(library, "library.json"), "w", encoding="utf-8") as f:
        json.dump({"version": 1, "items": [fresh, old]}, f)

    app = start_app(context)
    open_view(app, "Settings")
    app.click(
        wait_for(
            "the button to add an S3 bucket",
            lambda: app.find_xpath(
                "//section[@aria-label='Other upload targets']//button[normalize-space(.)='S3 bucket']"
            ),
        )[0]
    )

    def on_screen(text):
        # Shown as text in the dialog (not only as the grey button's tooltip).
        return app.script(
            "const s = document.querySelector('[role=dialog] [role=status]'); return !!s && "
            "s.textContent.includes(arguments[0]) && s.getClientRects().length > 0",
            text,
        )

    wait_for(
        "the empty fields' reason in the editor",
        lambda: on_screen("Endpoint, bucket, access key and public URL are required."),
        timeout=20,
    )
    for label, value in (
        ("Name", "Loopback"),
        ("Endpoint", f"127.0.0.1:{port}"),
        ("Bucket", "clips"),
        ("Public base URL", f"http://LOCALHOST:{port}/my public/"),
        ("Key prefix", "clips"),
        ("Access key ID", "AKIDE2E"),
        ("Secret access key", secret),
    ):
        app.replace_text(dialog_field(app, label), value)

    def refused_with(message, advice):
        app.click(dialog_button(app, "Save target"))
        alert = wait_for(
            f'"{message}" in the editor',
            lambda: app.script(
                "const a = document.querySelector('[role=dialog] [role=alert]'); return a && a.textContent"
            ),
            timeout=30,
        )
        wait_for(
            f'"{message}" with "{advice}"',
            lambda: (
                app.script("const a = document.querySelector('[role=dialog] [role=alert]'); return a && a.textContent")
                or ""
            )
            == message + advice,
            timeout=20,
        )
        return alert

    refused_with("Enter a valid URL: relative URL without a base", "The endpoint must start with https:// or http://.")
    app.replace_text(dialog_field(app, "Endpoint"), f"http://127.0.0.1:{port}")
    refused_with(
        "Invalid bucket settings: invalid IPv4 address",
        "Turn on path-style URLs for an endpoint given as an IP address.",
    )
    app.click(app.button("Path-style URLs"))
    app.click(dialog_button(app, "Save target"))
    wait_for("the editor closed", lambda: not app.find("[role=dialog]"), timeout=30)

    # The Test: the object put, and fetched at a link made from the serialised base.
    app.click(app.button("Test Loopback", timeout=30))
    wait_for(
        "the target test's finding",
        lambda: "Uploads work, and the public link serves the file." in app.page_text(),
        timeout=60,
    )

    open_view(app, "Library")

    def upload_from_details(title):
        app.click_at(app.button(f"Open {title}", timeout=60), -70, 35)
        wait_for(
            f"the details of {title}", lambda: app.find_xpath(f"//aside[@aria-label='Details']//*[@title='{title}']")
        )
        open_dialog(app, "Upload")
        choice = wait_for(
            "the target's choice",
            lambda: app.find_xpath("//*[@role='dialog']//select/option[starts-with(normalize-space(.), 'Loopback')]"),
        )[0]
        app.click(choice)
        app.click(dialog_button(app, "Upload"))

    upload_from_details("Fresh one")
    link = wait_for(
        "the link of the upload",
        lambda: app.script("const p = document.querySelector('[role=dialog] .done .path'); return p && p.textContent"),
        timeout=120,
    )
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
    items = {
        i["id"]: i
        for i in wait_for(
            "the upload in library.json",
            lambda: [i for i in library_items(desktop) if i["uploads"] and i["id"] == fresh["id"]]
            and library_items(desktop),
        )
    }
    if [u["url"] for u in items[old["id"]]["uploads"]] != [old_link]:
        raise Failure(f"the link already in library.json should stay as it was: {items[old['id']]['uploads']}")

    # Nothing listening any more: the Test names host, port and cause; the upload keeps its line
    # and gets a hint.
    stop(peer)
    open_view(app, "Settings")
    app.click(app.button("Test Loopback", timeout=30))
    reached = (
        f"The test upload could not reach 127.0.0.1 port {port}: connection refused. Check that the S3 "
        "service runs there and that the endpoint's address and port are right."
    )
    wait_for("the test's cause", lambda: reached in app.page_text(), timeout=60)
    logged = wait_for(
        "the test's log line",
        lambda: [line for line in desktop.program_log().splitlines() if "target_test failed:" in line],
        timeout=20,
    )
    if reached not in logged[-1] or "X-Amz" in desktop.program_log():
        raise Failure(f"the log line should name host, port and cause, and never the signed address: {logged[-1]}")

    open_view(app, "Library")
    upload_from_details("Old one")
    refused = wait_for(
        "the failed upload in the dialog",
        lambda: app.script("const p = document.querySelector('[role=dialog] [role=alert]'); return p && p.textContent"),
        timeout=120,
    )
    hint = "The target's Test in Settings names the cause."
    if not refused.strip().startswith("error sending request") or hint not in refused:
        raise Failure(f"the upload should keep its words and add a hint: {refused!r}")


FAKE_SHARING_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "share", "fake_sharing_server.py")


# The key the loopback sharing server issues to a new account.
ISSUED_KEY = "issued-key"


def server_requests(store):
    with contextlib.suppress(OSError), open(os.path.join(store, "requests.jsonl"), encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]
    return []


@scenario
def sharing_server(desktop, binary, context):
    """The sharing server added in Settings → Kivo at its address, an account made there (its key in
    the Secret Service, never in the settings file or the log), a clip uploaded to it from the upload
    dialog with a title of the user's own: the server gets the file byte for byte and signed requests,
    and the share link it answers after processing shows on the clip and lands in library.json."""
    desktop.start_keyring()
    store = os.path.join(desktop.root, "sharing")
    os.makedirs(store)
    # Every account request must carry the device's signature; the link comes on the second poll.
    peer = desktop._spawn(
        [
            "/usr/bin/python3",
            FAKE_SHARING_SERVER,
            "--api-key",
            ISSUED_KEY,
            "--require-signature",
            "--mode",
            "ready:2",
            "--store",
            store,
        ],
        stdout=subprocess.PIPE,
    )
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
    wait_for(
        "the address rule's message at the field",
        lambda: app.find_xpath(
            "//*[@role='dialog']//*[@role='alert' and contains(normalize-space(.), "
            "'Enter a valid URL: relative URL without a base')]"
        ),
        timeout=20,
    )
    if os.path.exists(os.path.join(desktop.config_dir, "settings.json")) and [
        t for t in settings_file(desktop).get("targets", []) if t.get("kind") == "fennoWick"
    ]:
        raise Failure("a refused server address was stored")
    app.replace_text(dialog_field(app, "Address"), address)
    app.click(dialog_button(app, "Save"))
    wait_for('"Kivo server added"', lambda: "Kivo server added" in toast_texts(app), timeout=20)
    wait_for(
        "the address in settings.json",
        lambda: [
            t
            for t in settings_file(desktop).get("targets", [])
            if t.get("kind") == "fennoWick" and t.get("baseUrl") == address
        ],
        timeout=20,
    )
    wait_for("the address dialog closed", lambda: not app.find("[role=dialog]"), timeout=20)

    # An account made there; the server's answer to the account check names the user.
    open_dialog(app, "Create account")
    app.replace_text(dialog_field(app, "Username"), "tester")
    app.replace_text(dialog_field(app, "Email"), "tester@example.com")
    app.click(dialog_button(app, "Create account"))
    wait_for('"Signed in as tester"', lambda: "Signed in as tester" in toast_texts(app), timeout=30)
    wait_for(
        "the account's name in the Kivo section",
        lambda: app.find_xpath(
            "//section[@id='kivo']//*[contains(@class, 'kivo-line') and normalize-space(.)='tester']"
        ),
        timeout=30,
    )
    if app.find(".save-bar.shown"):
        raise Failure('Settings says "You have unsaved changes." after only the server and the account changed')
    target = [t for t in settings_file(desktop)["targets"] if t.get("kind") == "fennoWick"][0]
    stored = subprocess.run(
        ["secret-tool", "lookup", "service", "io.kivo.app", "user", f"target:{target['id']}"],
        env=desktop.env(),
        capture_output=True,
        text=True,
    )
    if stored.stdout != ISSUED_KEY:
        raise Failure(f"the Secret Service does not hold the account's key: {stored.stdout!r} {stored.stderr.strip()}")
    registered = [r for r in server_requests(store) if r["path"] == "/v1/auth/register"]
    if len(registered) != 1 or not registered[0]["signed"]:
        raise Failure(f"the account should be made by one signed request: {registered}")

    # The upload, from the clip's details, under a title of the user's own.
    open_view(app, "Library")
    app.click_at(app.button("Open Shared one", timeout=60), -70, 35)
    wait_for(
        "the details of Shared one", lambda: app.find_xpath("//aside[@aria-label='Details']//*[@title='Shared one']")
    )
    open_dialog(app, "Upload")
    app.click(
        wait_for(
            "the server's choice",
            lambda: app.find_xpath(
                f"//*[@role='dialog']//select/option[normalize-space(.)={json.dumps(target['label'] + ' (Kivo server)')}]"
            ),
        )[0]
    )
    app.replace_text(dialog_field(app, "Title"), "Round two, on the server")
    app.click(dialog_button(app, "Upload"))
    link = wait_for(
        "the link of the upload",
        lambda: app.script("const p = document.querySelector('[role=dialog] .done .path'); return p && p.textContent"),
        timeout=120,
    )
    if link != "https://share.example/c/2":
        raise Failure(f"the dialog shows {link}, not the link the server answered after processing")
    with open(video, "rb") as f:
        original = f.read()
    uploaded = os.path.join(store, "uploads", "clip-1")
    if not os.path.exists(uploaded) or open(uploaded, "rb").read() != original:
        raise Failure("the server should hold the clip's bytes, unchanged")
    requests = server_requests(store)
    asked = [r for r in requests if r["path"] == "/v1/clips/upload-url"]
    if (
        len(asked) != 1
        or not asked[0]["signed"]
        or json.loads(asked[0]["body"]).get("title") != "Round two, on the server"
    ):
        raise Failure(f"the upload should be asked for once, signed, under the title typed: {asked}")
    put = [r for r in requests if r["path"] == "/upload/clip-1"]
    if len(put) != 1 or any(name.lower() in ("authorization", "x-kivo-signature") for name, _ in put[0]["headers"]):
        raise Failure(f"the file should go to the upload address once, without the account's key: {put}")
    app.click(dialog_button(app, "Done"))

    wait_for_link_shown(app, desktop, "Shared one", link)

    # The key is nowhere in the clear: not in the settings, the library or either log.
    app.quit()
    kept = {
        "settings.json": os.path.join(desktop.config_dir, "settings.json"),
        "library.json": os.path.join(library, "library.json"),
    }
    for name, path in kept.items():
        with open(path, encoding="utf-8") as f:
            if ISSUED_KEY in f.read():
                raise Failure(f"the account's key was written into {name}")
    with open(app.log_path, encoding="utf-8", errors="replace") as f:
        output = f.read()
    if ISSUED_KEY in desktop.program_log() or ISSUED_KEY in output:
        raise Failure("the account's key is in the program's log")
