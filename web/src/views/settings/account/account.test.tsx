import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import type { AccountStatus, Settings } from "../../../api/types";
import { resetAccountStore } from "../../../share/account";
import { SEND_ERROR_ADVICE } from "../../../share/s3Advice";
import { sampleAccountStatus, sampleSettings } from "../../../test/fixtures";
import { NOT_A_KEY } from "./keys";
import { renderSettings, S3, settingsShell } from "../testShell";

const KIVO = { kind: "fennoWick" as const, id: "kivo", label: "Kivo", baseUrl: "http://127.0.0.1:8787" };
const ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

function status(over: Partial<AccountStatus> = {}): AccountStatus {
  return sampleAccountStatus({ online: true, ...over });
}

const SIGNED_IN = status({
  hasKey: true,
  username: "mara",
  clipCount: 1,
  kivoId: ID,
  discord: { id: "42", username: "mara_d", displayName: "Mara", avatarUrl: null },
  discordVisibility: "any",
});

function shell(over: { targets?: Settings["targets"]; st?: AccountStatus; key?: boolean } = {}) {
  return settingsShell({ settings: sampleSettings({ targets: over.targets ?? [KIVO] }) })
    .answer("kivo_status", over.st ?? status())
    .answer("kivo_clip_views", {})
    .answer("target_has_secret", over.key ?? false)
    .answer("target_set_secret", null)
    .answer("target_clear_secret", null);
}

const kivo = () => screen.getByRole("region", { name: "Kivo" });
const lastTargets = (b: ReturnType<typeof shell>) =>
  (b.callsOf("update_settings").at(-1)!.args!.settings as Settings).targets;

beforeEach(() => resetAccountStore());

describe("Kivo section", () => {
  it("without a built-in server, adding one asks for its address, which the program checks before storing it", async () => {
    const bridge = shell({ targets: [] });
    renderSettings();
    await userEvent.click(await screen.findByRole("button", { name: "Add Kivo server" }));
    const dialog = screen.getByRole("dialog", { name: "Kivo server" });
    const field = within(dialog).getByLabelText("Address");
    const save = within(dialog).getByRole("button", { name: "Save" });
    expect(save).toBeDisabled();
    await userEvent.type(field, "  / ");
    expect(save).toBeDisabled();
    expect(bridge.callsOf("update_settings")).toHaveLength(0);

    // The program's refusal shows at the field; nothing is added and the dialog stays.
    bridge.reject("update_settings", { code: "invalid", message: "Enter a valid URL: relative URL without a base" });
    await userEvent.clear(field);
    await userEvent.type(field, "kivo.example");
    await userEvent.click(save);
    expect(await within(dialog).findByRole("alert")).toHaveTextContent(
      "Enter a valid URL: relative URL without a base",
    );
    expect(field).toHaveAttribute("aria-invalid", "true");
    expect(lastTargets(bridge)).toEqual([expect.objectContaining({ kind: "fennoWick", baseUrl: "kivo.example" })]);
    expect(within(kivo()).getByText("No Kivo server set up.")).toBeInTheDocument();
    expect(screen.queryByText("Kivo server added")).not.toBeInTheDocument();
    await userEvent.type(field, "/");
    expect(within(dialog).queryByRole("alert")).not.toBeInTheDocument();

    bridge.answer("update_settings", (args: Record<string, unknown> | undefined) => args?.settings);
    await userEvent.clear(field);
    await userEvent.type(field, " http://127.0.0.1:8787// ");
    await userEvent.click(save);
    expect(await screen.findByText("Kivo server added")).toBeInTheDocument();
    expect(screen.queryByRole("dialog", { name: "Kivo server" })).not.toBeInTheDocument();
    expect(lastTargets(bridge)).toEqual([KIVO]);
    expect(
      bridge
        .callsOf("update_settings")
        .every((c) => (c.args!.settings as Settings).targets.every((t) => t.kind !== "fennoWick" || t.baseUrl !== "")),
    ).toBe(true);
    expect(await within(kivo()).findByText("Not signed in", { selector: ".kivo-line" })).toBeInTheDocument();
    expect(bridge.callsOf("kivo_status").at(-1)!.args).toEqual({ targetId: "kivo" });
  });

  it("adding the server leaves nothing unsaved when the program answers the record with its keys in another order", async () => {
    const reversed = (v: unknown): unknown =>
      v && typeof v === "object" && !Array.isArray(v)
        ? Object.fromEntries(
            Object.entries(v)
              .reverse()
              .map(([k, x]) => [k, reversed(x)]),
          )
        : v;
    shell({ targets: [] }).answer("update_settings", (args: Record<string, unknown> | undefined) =>
      reversed(args?.settings),
    );
    renderSettings();
    await userEvent.click(await screen.findByRole("button", { name: "Add Kivo server" }));
    const dialog = screen.getByRole("dialog", { name: "Kivo server" });
    await userEvent.type(within(dialog).getByLabelText("Address"), KIVO.baseUrl);
    await userEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    expect(await screen.findByText("Kivo server added")).toBeInTheDocument();
    expect(screen.getByText("You have unsaved changes.").parentElement).not.toHaveClass("shown");
  });

  it("a pasted key is checked before anything is stored", async () => {
    const bridge = shell();
    renderSettings();
    await userEvent.click(
      await within(await screen.findByRole("region", { name: "Kivo" })).findByRole("button", { name: "Use Kivo key" }),
    );
    const dialog = screen.getByRole("dialog", { name: "Use a Kivo key" });
    const field = within(dialog).getByLabelText("Kivo key");
    const signIn = within(dialog).getByRole("button", { name: "Sign in" });
    expect(signIn).toBeDisabled();
    const cases: [string, string | null][] = [
      [ID, "That is a Kivo ID, not a Kivo key. Use Sign in with Kivo ID instead."],
      [`kivo_${"a".repeat(29)}`, NOT_A_KEY],
      [`abcd_${"a".repeat(40)}`, NOT_A_KEY],
    ];
    for (const [text, error] of cases) {
      await userEvent.clear(field);
      await userEvent.type(field, text);
      await userEvent.click(signIn);
      expect(within(dialog).getByRole("alert")).toHaveTextContent(error!);
    }
    expect(bridge.callsOf("target_set_secret")).toHaveLength(0);

    // The right form is stored; a key the server refuses stays stored and is reported.
    bridge.answer("kivo_status", status({ hasKey: true, keyRejected: true })).answer("target_has_secret", true);
    await userEvent.clear(field);
    await userEvent.type(field, `  fnwk_${"A-_9".repeat(8)}  `);
    await userEvent.click(signIn);
    expect(await within(dialog).findByText("The server did not accept this Kivo key.")).toBeInTheDocument();
    expect(bridge.callsOf("target_set_secret")[0].args).toEqual({
      targetId: "kivo",
      secret: `fnwk_${"A-_9".repeat(8)}`,
    });
    await userEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(await within(kivo()).findByText("Kivo key not accepted")).toBeInTheDocument();
    expect(within(kivo()).getByRole("button", { name: "Create account" })).toBeInTheDocument();
  });

  it("create account: a failed store is retried without registering again", async () => {
    const bridge = shell()
      .answer("fennowick_register", "kivo_" + "k".repeat(40))
      .reject("target_set_secret", "The keychain is locked.");
    renderSettings();
    await userEvent.click(
      await within(await screen.findByRole("region", { name: "Kivo" })).findByRole("button", {
        name: "Create account",
      }),
    );
    const dialog = screen.getByRole("dialog", { name: "Create a Kivo account" });
    expect(dialog).toHaveTextContent("On 127.0.0.1:8787. Its Kivo key is kept in the system keychain.");
    await userEvent.type(within(dialog).getByLabelText("Username"), " mara ");
    await userEvent.type(within(dialog).getByLabelText("Email"), "mara@example");
    const create = within(dialog).getByRole("button", { name: "Create account" });
    expect(create).toBeDisabled();
    await userEvent.type(within(dialog).getByLabelText("Email"), ".org");
    await userEvent.click(create);
    expect(await within(dialog).findByText("The keychain is locked.")).toBeInTheDocument();
    bridge.answer("target_set_secret", null);
    await userEvent.click(create);
    expect(await screen.findByText("Signed in as mara")).toBeInTheDocument();
    expect(bridge.callsOf("fennowick_register").map((c) => c.args)).toEqual([
      { baseUrl: KIVO.baseUrl, username: "mara", email: "mara@example.org" },
    ]);
    expect(bridge.callsOf("target_set_secret").map((c) => c.args!.secret)).toEqual([
      "kivo_" + "k".repeat(40),
      "kivo_" + "k".repeat(40),
    ]);
  });

  it("the server address is saved bare; another origin drops the stored key", async () => {
    const bridge = shell({ st: status({ hasKey: true, username: "mara" }), key: true });
    renderSettings();
    expect(await within(await screen.findByRole("region", { name: "Kivo" })).findByText("mara")).toBeInTheDocument();
    await userEvent.click(within(kivo()).getByRole("button", { name: "Change the Kivo server address" }));
    const dialog = screen.getByRole("dialog", { name: "Kivo server" });
    const field = within(dialog).getByLabelText("Address");
    const save = within(dialog).getByRole("button", { name: "Save" });
    await userEvent.type(field, "//  ");
    expect(save).toBeDisabled();
    // A refused address is shown at the field; the key and the saved address stay.
    bridge.reject("update_settings", {
      code: "invalid",
      message: "The URL must use http or https, include a host, and have no credentials, query or fragment.",
    });
    await userEvent.clear(field);
    await userEvent.type(field, "ftp://127.0.0.1:8787");
    await userEvent.click(save);
    expect(await within(dialog).findByRole("alert")).toHaveTextContent("The URL must use http or https");
    expect(bridge.callsOf("target_clear_secret")).toHaveLength(0);
    bridge.answer("update_settings", (args: Record<string, unknown> | undefined) => args?.settings);
    // Same origin, other path: the key stays.
    await userEvent.clear(field);
    await userEvent.type(field, "  http://127.0.0.1:8787/api///  ");
    await userEvent.click(save);
    await waitFor(() => expect(lastTargets(bridge)[0]).toMatchObject({ baseUrl: "http://127.0.0.1:8787/api" }));
    expect(bridge.callsOf("target_clear_secret")).toHaveLength(0);

    bridge.answer("kivo_status", status()).answer("target_has_secret", false);
    await userEvent.click(within(kivo()).getByRole("button", { name: "Change the Kivo server address" }));
    const again = screen.getByRole("dialog", { name: "Kivo server" });
    await userEvent.clear(within(again).getByLabelText("Address"));
    await userEvent.type(within(again).getByLabelText("Address"), "https://other.example/");
    await userEvent.click(within(again).getByRole("button", { name: "Save" }));
    await waitFor(() =>
      expect(bridge.callsOf("target_clear_secret").map((c) => c.args)).toEqual([{ targetId: "kivo" }]),
    );
    expect(lastTargets(bridge)[0]).toMatchObject({ baseUrl: "https://other.example" });
    expect(await within(kivo()).findByText("Not signed in", { selector: ".kivo-line" })).toBeInTheDocument();
  });

  it("signed in: facts, devices with this computer first, Discord visibility going back on failure", async () => {
    const bridge = shell({ st: SIGNED_IN, key: true })
      .answer("kivo_devices", {
        thisDevice: "THISKEY123456",
        devices: [
          {
            id: "d1",
            publicKey: "OTHERKEY99",
            createdAt: "2024-05-01T12:00:00Z",
            lastSeenAt: null,
            lastIp: "::ffff:10.0.0.2",
            current: false,
          },
        ],
      })
      .reject("kivo_set_discord_visibility", "This Kivo server does not have this setting yet.");
    renderSettings();
    const section = await screen.findByRole("region", { name: "Kivo" });
    expect(await within(section).findByText("mara")).toBeInTheDocument();
    expect(within(section).getByText("1 clip")).toBeInTheDocument();
    expect(within(section).getByRole("img", { name: "Kivo key, hidden" })).toHaveTextContent("•".repeat(24));
    const devices = await within(section).findByRole("list", { name: "Devices" });
    const rows = within(devices).getAllByRole("listitem");
    expect(rows[0]).toHaveTextContent("This device");
    expect(rows[0]).toHaveTextContent("THISKEY1");
    expect(rows[1]).toHaveTextContent("Device OTHERKEY");
    expect(rows[1]).toHaveTextContent(/Added .* · 10\.0\.0\.2$/);
    expect(within(rows[1]).getByRole("button", { name: "Remove device OTHERKEY" })).toBeInTheDocument();
    expect(within(section).getByText("@mara_d · 42")).toBeInTheDocument();

    const group = within(section).getByRole("radiogroup", { name: "Show my clips on Discord" });
    expect(within(group).getByRole("radio", { name: "Any server" })).toHaveAttribute("aria-checked", "true");
    bridge.hold("kivo_set_discord_visibility");
    await userEvent.click(within(group).getByRole("radio", { name: "Only me" }));
    expect(within(group).getByRole("radio", { name: "Only me" })).toHaveAttribute("aria-checked", "true");
    expect(within(section).getByText(/never appear to others/)).toBeInTheDocument();
    await act(async () =>
      bridge.pending("kivo_set_discord_visibility")[0].reject("This Kivo server does not have this setting yet."),
    );
    expect(within(group).getByRole("radio", { name: "Any server" })).toHaveAttribute("aria-checked", "true");
    expect(await screen.findByText("This Kivo server does not have this setting yet.")).toBeInTheDocument();
  });

  it("signing out clears the key", async () => {
    const bridge = shell({ st: SIGNED_IN, key: true }).answer("kivo_devices", { thisDevice: "X", devices: [] });
    renderSettings();
    await userEvent.click(
      await within(await screen.findByRole("region", { name: "Kivo" })).findByRole("button", { name: "Sign out" }),
    );
    bridge.answer("kivo_status", status()).answer("target_has_secret", false);
    await userEvent.click(
      within(screen.getByRole("dialog", { name: "Sign out of Kivo?" })).getByRole("button", { name: "Sign out" }),
    );
    expect(await screen.findByText("Signed out of Kivo")).toBeInTheDocument();
    expect(bridge.callsOf("target_clear_secret")).toHaveLength(1);
    expect(within(kivo()).getByText("Not signed in", { selector: ".kivo-line" })).toBeInTheDocument();
  });
});

describe("confirmed account actions", () => {
  const DEVICES = {
    thisDevice: "THISKEY123456",
    devices: [{ id: "d1", publicKey: "OTHERKEY99", createdAt: null, lastSeenAt: null, lastIp: null, current: false }],
  };
  // The button, its confirmation and confirm button, the command it runs, what it says when done,
  // and what it asks again after (the account's status, or the list of devices; a removed server
  // has no status to ask, and shows it has gone).
  const ACTIONS = [
    ["New ID", "Make a new Kivo ID?", "Make a new ID", "kivo_new_id", "New Kivo ID made", "kivo_status"],
    ["Unlink", "Unlink Discord?", "Unlink", "kivo_unlink_discord", "Discord unlinked", "kivo_status"],
    ["Sign out", "Sign out of Kivo?", "Sign out", "target_clear_secret", "Signed out of Kivo", "kivo_status"],
    ["Remove the Kivo server", "Remove the Kivo server?", "Remove", "update_settings", "Kivo server removed", null],
    ["Remove device OTHERKEY", "Remove this device?", "Remove", "kivo_remove_device", "Device removed", "kivo_devices"],
  ] as const;

  async function ask(button: string, title: string) {
    const bridge = shell({ st: SIGNED_IN, key: true })
      .answer("kivo_devices", DEVICES)
      .answer("kivo_new_id", "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed")
      .answer("kivo_unlink_discord", null)
      .answer("kivo_remove_device", null);
    renderSettings();
    await within(await screen.findByRole("region", { name: "Kivo" })).findByRole("list", { name: "Devices" });
    await userEvent.click(within(kivo()).getByRole("button", { name: button }));
    return { bridge, dialog: screen.getByRole("dialog", { name: title }) };
  }

  it.each(ACTIONS)(
    "%s: the dialog closes, the work runs once, then the page is brought up to date and says so",
    async (button, title, confirm, cmd, done, refreshed) => {
      const { bridge, dialog } = await ask(button, title);
      const before = refreshed ? bridge.callsOf(refreshed).length : 0;
      await userEvent.click(within(dialog).getByRole("button", { name: confirm }));
      expect(screen.queryByRole("dialog", { name: title })).not.toBeInTheDocument();
      expect(await screen.findByText(done)).toBeInTheDocument();
      expect(bridge.callsOf(cmd)).toHaveLength(1);
      if (refreshed) expect(bridge.callsOf(refreshed).length).toBeGreaterThan(before);
      else {
        // The server is removed from the settings first, then its key.
        const order = bridge.calls
          .map((c) => c.cmd)
          .filter((c) => c === "update_settings" || c === "target_clear_secret");
        expect(order).toEqual(["update_settings", "target_clear_secret"]);
        expect(lastTargets(bridge)).toEqual([]);
        expect(within(kivo()).getByText("No Kivo server set up.")).toBeInTheDocument();
      }
    },
  );

  it.each(ACTIONS)(
    "%s: refused, it says why and nothing more",
    async (button, title, confirm, cmd, done, refreshed) => {
      const { bridge, dialog } = await ask(button, title);
      bridge.reject(cmd, "The server said no.");
      // What would follow the work: asking again, or (the server's removal) clearing its key.
      const followed = () => bridge.callsOf(refreshed ?? "target_clear_secret").length;
      const before = followed();
      await userEvent.click(within(dialog).getByRole("button", { name: confirm }));
      expect(await screen.findByText("The server said no.")).toBeInTheDocument();
      expect(screen.queryByRole("dialog", { name: title })).not.toBeInTheDocument();
      await act(async () => undefined);
      expect(screen.queryByText(done)).not.toBeInTheDocument();
      expect(followed()).toBe(before);
    },
  );

  it("removing the server whose key cannot be cleared still removes it, and says both", async () => {
    const { bridge, dialog } = await ask("Remove the Kivo server", "Remove the Kivo server?");
    bridge.reject("target_clear_secret", "The keyring is locked.");
    await userEvent.click(within(dialog).getByRole("button", { name: "Remove" }));
    expect(await screen.findByText("Kivo server removed")).toBeInTheDocument();
    expect(screen.getByText("The keyring is locked.")).toBeInTheDocument();
    expect(lastTargets(bridge)).toEqual([]);
  });
});

describe("Other upload targets", () => {
  it("asks each target's key once; an existing target keeps its stored secret", async () => {
    const second = { ...S3, id: "s3-b", label: "Second" };
    const bridge = shell({ targets: [S3, second] }).answer(
      "target_has_secret",
      (a: Record<string, unknown> | undefined) => a?.targetId === "s3-a",
    );
    renderSettings();
    const section = await screen.findByRole("region", { name: "Other upload targets" });
    expect(await within(section).findByText("Key stored")).toBeInTheDocument();
    expect(within(section).getByText("No key")).toBeInTheDocument();
    expect(within(section).getAllByText("b · https://e.example")).toHaveLength(2);

    await userEvent.click(within(section).getByRole("button", { name: "Edit My bucket" }));
    const dialog = screen.getByRole("dialog", { name: "Edit S3 bucket" });
    expect(within(dialog).getByLabelText("Secret access key")).toHaveAttribute(
      "placeholder",
      "Stored in the keychain — leave empty to keep",
    );
    await userEvent.clear(within(dialog).getByLabelText("Name"));
    await userEvent.type(within(dialog).getByLabelText("Name"), "Renamed");
    await userEvent.click(within(dialog).getByRole("button", { name: "Save target" }));
    expect(await within(section).findByText("Renamed")).toBeInTheDocument();
    expect(lastTargets(bridge).map((t) => t.label)).toEqual(["Renamed", "Second"]);
    expect(bridge.callsOf("target_set_secret")).toHaveLength(0);
    expect(
      bridge
        .callsOf("target_has_secret")
        .filter((c) => String(c.args!.targetId).startsWith("s3"))
        .map((c) => c.args!.targetId),
    ).toEqual(["s3-a", "s3-b"]);
  });

  it("a new target whose secret failed to store is replaced, not added twice, on the next save", async () => {
    const bridge = shell({ targets: [] }).reject("target_set_secret", "The keychain is locked.");
    renderSettings();
    const section = await screen.findByRole("region", { name: "Other upload targets" });
    await userEvent.click(within(section).getByRole("button", { name: "S3 bucket" }));
    const dialog = screen.getByRole("dialog", { name: "Add S3 bucket" });
    for (const [name, text] of [
      ["Endpoint", "https://e"],
      ["Bucket", "b"],
      ["Public base URL", "https://p"],
      ["Access key ID", "k"],
      ["Secret access key", "s"],
    ]) {
      await userEvent.type(within(dialog).getByLabelText(name), text);
    }
    await userEvent.click(within(dialog).getByRole("button", { name: "Save target" }));
    expect(await within(dialog).findByText("The keychain is locked.")).toBeInTheDocument();
    expect(screen.getByRole("dialog", { name: "Edit S3 bucket" })).toBe(dialog);
    bridge.answer("target_set_secret", null);
    await userEvent.click(within(dialog).getByRole("button", { name: "Save target" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(lastTargets(bridge).filter((t) => t.kind === "s3")).toHaveLength(1);
  });

  it("a target with a stored key is tested: what the test found, and what to check when refused", async () => {
    const second = { ...S3, id: "s3-b", label: "Second" };
    const bridge = shell({ targets: [S3, second] })
      .answer("target_has_secret", (a: Record<string, unknown> | undefined) => a?.targetId === "s3-a")
      .answer("target_test", { url: "https://p.example/clips/kivo-test.txt", linkWorks: true });
    renderSettings();
    const section = await screen.findByRole("region", { name: "Other upload targets" });
    const test = within(section).getByRole("button", { name: "Test My bucket" });
    await waitFor(() => expect(test).toBeEnabled());
    expect(within(section).getByRole("button", { name: "Test Second" })).toBeDisabled();

    await userEvent.click(test);
    expect(await within(section).findByText("Uploads work, and the public link serves the file.")).toBeInTheDocument();
    expect(bridge.callsOf("target_test").map((c) => c.args)).toEqual([{ targetId: "s3-a" }]);

    bridge.answer("target_test", { url: "https://p.example/clips/kivo-test.txt", linkWorks: false });
    await userEvent.click(test);
    expect(
      await within(section).findByText(
        "Uploads work, but the public link does not serve the file: check the public base URL.",
      ),
    ).toBeInTheDocument();

    const refusal =
      "The server answered HTTP 403: SignatureDoesNotMatch: The request signature we calculated does not match the " +
      "signature you provided. Check your key and signing method.";
    bridge.reject("target_test", { code: "api", message: refusal });
    await userEvent.click(test);
    expect(await within(section).findByText(refusal)).toBeInTheDocument();
    expect(within(section).getByText("Check the secret access key stored for this target.")).toBeInTheDocument();
  });

  it("the S3 editor shows why Save waits, and under each refusal of the program what to fix", async () => {
    const bridge = shell({ targets: [] });
    renderSettings();
    const section = await screen.findByRole("region", { name: "Other upload targets" });
    await userEvent.click(within(section).getByRole("button", { name: "S3 bucket" }));
    const dialog = screen.getByRole("dialog", { name: "Add S3 bucket" });
    const status = () => within(dialog).queryByRole("status");
    const fill = (name: string, text: string) =>
      fireEvent.change(within(dialog).getByLabelText(name), { target: { value: text } });
    // The reason is on the screen, not only in the grey button's tooltip.
    expect(status()).toHaveTextContent("Endpoint, bucket, access key and public URL are required.");
    fill("Name", " ");
    expect(status()).toHaveTextContent("Give the target a name.");
    fill("Name", "Local");
    for (const [name, text] of [
      ["Endpoint", "127.0.0.1:9000"],
      ["Bucket", "clips"],
      ["Public base URL", "http://127.0.0.1:9000/clips"],
      ["Access key ID", "k"],
    ]) {
      fill(name, text);
    }
    expect(status()).toHaveTextContent("Enter the secret access key.");
    fill("Secret access key", "s");
    expect(status()).toBeNull();

    // The program's words stay exact; the line under them says what to fix.
    const cases: [string, string, string][] = [
      [
        "127.0.0.1:9000",
        "Enter a valid URL: relative URL without a base",
        "The endpoint must start with https:// or http://.",
      ],
      [
        "http://127.0.0.1:9000",
        "Invalid bucket settings: invalid IPv4 address",
        "Turn on path-style URLs for an endpoint given as an IP address.",
      ],
      [
        "http://[::1]:9000",
        "Invalid bucket settings: invalid domain character",
        "Turn on path-style URLs for an endpoint given as an IP address.",
      ],
      [
        "https://s3.example.com",
        "The URL must use http or https, include a host, and have no credentials, query or fragment.",
        "Give the endpoint as https://host or http://host (a port and a path may follow), without a user name, “?” or “#”.",
      ],
    ];
    for (const [endpoint, message, advice] of cases) {
      bridge.reject("update_settings", { code: "invalid", message });
      fill("Endpoint", endpoint);
      await userEvent.click(within(dialog).getByRole("button", { name: "Save target" }));
      const alert = await within(dialog).findByRole("alert");
      await waitFor(() => expect(alert.firstElementChild).toHaveTextContent(message));
      expect(within(alert).getByText(advice)).toHaveClass("advice");
    }
    expect(bridge.callsOf("target_set_secret")).toHaveLength(0);
  }, 60_000);

  it("a test that reaches no one shows the program's cause; an upload's one line gets a hint", async () => {
    const bridge = shell({ targets: [S3], key: true });
    renderSettings();
    const section = await screen.findByRole("region", { name: "Other upload targets" });
    const test = within(section).getByRole("button", { name: "Test My bucket" });
    await waitFor(() => expect(test).toBeEnabled());
    const reached =
      "The test upload could not reach 127.0.0.1 port 9: connection refused. Check that the S3 service runs there and that the endpoint's address and port are right.";
    bridge.reject("target_test", { code: "http", message: reached });
    await userEvent.click(test);
    const line = await within(section).findByText(reached);
    expect(line.parentElement!.querySelector(".advice")).toBeNull();

    bridge.reject("target_test", { code: "http", message: "error sending request" });
    await userEvent.click(test);
    expect(await within(section).findByText("error sending request")).toBeInTheDocument();
    expect(within(section).getByText(SEND_ERROR_ADVICE)).toHaveClass("advice");
  });

  it("removing a target saves first, then clears its secret", async () => {
    const bridge = shell({ targets: [KIVO, S3] });
    renderSettings();
    const section = await screen.findByRole("region", { name: "Other upload targets" });
    await userEvent.click(within(section).getByRole("button", { name: "Remove My bucket" }));
    const dialog = screen.getByRole("dialog", { name: "Remove upload target?" });
    expect(dialog).toHaveTextContent("My bucket and its stored key will be removed from this computer.");
    await userEvent.click(within(dialog).getByRole("button", { name: "Remove" }));
    expect(await screen.findByText("Removed My bucket")).toBeInTheDocument();
    expect(lastTargets(bridge)).toEqual([KIVO]);
    const order = bridge.calls.map((c) => c.cmd).filter((c) => c === "update_settings" || c === "target_clear_secret");
    expect(order.slice(-2)).toEqual(["update_settings", "target_clear_secret"]);
    expect(
      within(section).getByText("Any S3-compatible bucket: AWS, Cloudflare R2, Backblaze B2, MinIO."),
    ).toBeInTheDocument();
  });

  it.each([
    ["a refused save keeps the target and its key, and says only why", "update_settings", false],
    ["a key that cannot be cleared: the target is still removed, and both are said", "target_clear_secret", true],
  ])("removing: %s", async (_name, refused, removed) => {
    const bridge = shell({ targets: [KIVO, S3] });
    renderSettings();
    const section = await screen.findByRole("region", { name: "Other upload targets" });
    bridge.reject(refused, "No way.");
    const clearsBefore = bridge.callsOf("target_clear_secret").length;
    await userEvent.click(within(section).getByRole("button", { name: "Remove My bucket" }));
    await userEvent.click(
      within(screen.getByRole("dialog", { name: "Remove upload target?" })).getByRole("button", { name: "Remove" }),
    );
    expect(screen.queryByRole("dialog", { name: "Remove upload target?" })).not.toBeInTheDocument();
    expect(await screen.findByText("No way.")).toBeInTheDocument();
    await act(async () => undefined);
    expect(screen.queryByText("Removed My bucket") !== null).toBe(removed);
    expect(bridge.callsOf("target_clear_secret").length - clearsBefore).toBe(removed ? 1 : 0);
    expect(within(section).queryByText("My bucket") === null).toBe(removed);
  });
});
