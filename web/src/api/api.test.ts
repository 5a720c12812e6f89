import { describe, expect, it } from "vitest";
import { FakeBridge } from "../platform/fake";
import { api } from "./api";
import { CommandError, isNotAvailable, toCommandError } from "./command";

describe("command wrapper", () => {
  it.each([
    ["Command frobnicate not found", "unknown", "Command frobnicate not found", true],
    [
      "Command plugin:window|set_title not allowed by ACL",
      "unknown",
      "Command plugin:window|set_title not allowed by ACL",
      true,
    ],
    [{ code: "unsupported", message: "Only on Windows." }, "unsupported", "Only on Windows.", false],
    [{ code: 7, message: 12 }, "unknown", "12", false],
    [{ nothing: true }, "unknown", "[object Object]", false],
    [null, "unknown", "null", false],
  ])("rejection %j becomes {%s, %s}", async (rejection, code, message, notAvailable) => {
    new FakeBridge().reject("get_tools", rejection).reject("frobnicate", rejection).install();
    const err = await api.getTools().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect(err).toMatchObject({ code, message });
    expect(isNotAvailable(err)).toBe(notAvailable);
  });

  it("an unknown command of the shell passes the not-available test", async () => {
    new FakeBridge().install();
    const err = toCommandError(await api.kivoNewId("t").catch((e: unknown) => e));
    expect(err.code).toBe("unknown");
    expect(isNotAvailable(err)).toBe(true);
  });
});

describe("API table", () => {
  it("sends the argument records exactly", async () => {
    const bridge = new FakeBridge().install();
    const every = [
      () => api.saveClip(),
      () => api.saveClip(15, ["1"]),
      () => api.bufferSaveRange("S", 1, 2),
      () => api.libraryExport("I", null, "/tmp/x.mp4"),
      () => api.checkHotkey("Ctrl+S", "saveClip"),
      () => api.kivoWaitReady("I", "T", "R", "https://x"),
      () => api.capturePreview(null, 320),
      () => api.getStatus(),
    ];
    for (const call of every) await call().catch(() => undefined);
    expect(bridge.calls).toEqual([
      { cmd: "save_clip", args: { seconds: null, displays: null } },
      { cmd: "save_clip", args: { seconds: 15, displays: ["1"] } },
      {
        cmd: "buffer_save_range",
        args: {
          id: "S",
          start: 1,
          end: 2,
          precise: false,
          displays: null,
          audio: null,
          mixFrom: null,
          denoise: null,
          gain: null,
        },
      },
      { cmd: "library_export", args: { id: "I", targetBytes: null, dest: "/tmp/x.mp4" } },
      { cmd: "check_hotkey", args: { accelerator: "Ctrl+S", action: "saveClip" } },
      { cmd: "kivo_wait_ready", args: { id: "I", targetId: "T", remoteId: "R", url: "https://x" } },
      { cmd: "capture_preview", args: { displayId: null, maxWidth: 320 } },
      { cmd: "get_status", args: undefined },
    ]);
  });

  // The shell's own test (CommandTable) holds the names api.ts sends to the dispatcher's table.
  it("sends one command per operation, each operation its own", async () => {
    const sent = new Set<string>();
    for (const operation of Object.values(api) as ((...args: unknown[]) => Promise<unknown>)[]) {
      const bridge = new FakeBridge().install();
      await operation().catch(() => undefined);
      const calls = bridge.calls.filter((c) => !c.cmd.startsWith("plugin:"));
      expect(calls).toHaveLength(1);
      sent.add(calls[0].cmd);
    }
    expect(sent.size).toBe(Object.keys(api).length);
  });
});
