import { describe, expect, it, vi } from "vitest";
import { assetUrl, invoke, listen, setTransport } from ".";
import { dispatch, installDispatch } from "./bridge";
import { FakeBridge } from "./fake";

describe("the wire to the shell", () => {
  // A transport that keeps each command text; the test answers as the shell would.
  function recordingShell() {
    const sent: { id: string; cmd: string; args?: unknown; bytes?: string }[] = [];
    setTransport({ send: (text) => void sent.push(JSON.parse(text)) });
    const answer = (id: string, envelope: unknown) => window.__kivo!.answer(id, JSON.stringify(envelope));
    return { sent, answer };
  }

  it("sends {id, cmd, args} as one JSON text with plain JSON arguments and settles by the answer's id", async () => {
    const shell = recordingShell();
    const first = invoke("save_clip", { seconds: null, displays: undefined, nested: { a: undefined, b: 1 } });
    const second = invoke("get_status");
    expect(shell.sent.map(({ cmd, args }) => ({ cmd, args }))).toEqual([
      { cmd: "save_clip", args: { seconds: null, nested: { b: 1 } } },
      { cmd: "get_status", args: undefined },
    ]);
    const [a, b] = shell.sent.map((m) => m.id);
    expect(a).not.toBe(b);
    // Answers come in any order, each to its own call; a second answer for an id changes nothing.
    shell.answer(b, { ok: true, value: { running: false } });
    shell.answer(a, { ok: true, value: { answer: 42 } });
    shell.answer(a, { ok: true, value: "late" });
    await expect(first).resolves.toEqual({ answer: 42 });
    await expect(second).resolves.toEqual({ running: false });
  });

  it("rejects with the shell's error value as sent, and refuses an answer that is no envelope", async () => {
    const shell = recordingShell();
    const refused = invoke("x");
    shell.answer(shell.sent[0].id, { ok: false, error: { code: "invalid", message: "No." } });
    await expect(refused).rejects.toEqual({ code: "invalid", message: "No." });
    const odd = invoke("x");
    shell.answer(shell.sent[1].id, "hello");
    await expect(odd).rejects.toMatch(/unknown form/);
    const broken = invoke("x");
    window.__kivo!.answer(shell.sent[2].id, "{not json");
    await expect(broken).rejects.toMatch(/unknown form/);
    const missing = invoke("x");
    shell.answer(shell.sent[3].id, { ok: true });
    await expect(missing).resolves.toBeNull();
  });

  it("ignores answers to ids it never sent, and those of an earlier page load", async () => {
    const shell = recordingShell();
    const before = invoke("library_list");
    const oldId = shell.sent[0].id;
    before.catch(() => undefined);
    // A new load of the page: fresh ids, so the late answer for the old call matches nothing.
    const again = recordingShell();
    const now = invoke("library_list");
    expect(again.sent[0].id).not.toBe(oldId);
    again.answer(oldId, { ok: true, value: ["stale"] });
    again.answer("someone-else.1", { ok: true, value: ["forged"] });
    again.answer(again.sent[0].id, { ok: true, value: ["fresh"] });
    await expect(now).resolves.toEqual(["fresh"]);
  });

  it("a transport that throws rejects the call at once", async () => {
    setTransport({
      send: () => {
        throw new Error("gone");
      },
    });
    await expect(invoke("get_status")).rejects.toThrow("gone");
  });

  it("the fake answers through the same route as the shell", async () => {
    const bridge = new FakeBridge().install().answer("get_status", { running: true }).hold("save_clip");
    await expect(invoke("get_status")).resolves.toEqual({ running: true });
    const saving = invoke("save_clip", { seconds: 5 });
    await Promise.resolve();
    expect(bridge.pending("save_clip")).toHaveLength(1);
    bridge.pending("save_clip")[0].reject({ code: "notCapturing", message: "Capture is not running." });
    await expect(saving).rejects.toEqual({ code: "notCapturing", message: "Capture is not running." });
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("without a shell a command reads as not found", async () => {
    setTransport(null);
    await expect(invoke("get_status")).rejects.toBe("Command get_status not found");
  });

  it("tells the shell once per event name and delivers through window.__kivo.dispatch", async () => {
    const bridge = new FakeBridge().install();
    const a = vi.fn();
    const b = vi.fn();
    const stopA = await listen("plova://event", a);
    const stopB = await listen("plova://event", b);
    expect(bridge.callsOf("plugin:event|listen")).toEqual([
      { cmd: "plugin:event|listen", args: { event: "plova://event" } },
    ]);
    window.__kivo!.dispatch("plova://event", { type: "libraryChanged" });
    expect(a).toHaveBeenCalledWith({ type: "libraryChanged" });
    expect(b).toHaveBeenCalledTimes(1);
    stopA();
    stopA();
    expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(0);
    stopB();
    expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(1);
    expect(bridge.emit("plova://event", {})).toBe(false);
  });

  it("a throwing handler does not keep the event from the others", async () => {
    new FakeBridge().install();
    const good = vi.fn();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await listen("e", () => {
      throw new Error("boom");
    });
    await listen("e", good);
    dispatch("e", 1);
    expect(good).toHaveBeenCalledWith(1);
  });

  // A window as the shell hands it to the page: window.__kivo already defined, fixed, and taking
  // the first set of functions attached to it only (the shell's own rule).
  function shellWindow() {
    type Handlers = {
      dispatch(event: string, payload: unknown): void;
      answer(id: string, envelope: string): void;
      invoke(cmd: string, args?: unknown): Promise<unknown>;
    };
    let attached: Handlers | null = null;
    const attach = vi.fn((handlers: Handlers) => {
      if (attached) return false;
      attached = handlers;
      return true;
    });
    const kivo = Object.freeze({
      attach,
      dispatch: (event: string, payload: unknown) => attached?.dispatch(event, payload),
      answer: (id: string, envelope: string) => attached?.answer(id, envelope),
      invoke: (cmd: string, args?: unknown) => attached!.invoke(cmd, args),
    });
    const target = {} as Window;
    Object.defineProperty(target, "__kivo", { value: kivo, writable: false, configurable: false });
    return { target, attach, kivo };
  }

  it("attaches to the shell's window.__kivo once, however often it is installed", async () => {
    const shell = shellWindow();
    installDispatch(shell.target);
    installDispatch(shell.target);
    expect(shell.attach).toHaveBeenCalledTimes(1);
    // Answers the shell hands to its object reach this bridge's calls.
    const sent: { id: string }[] = [];
    setTransport({ send: (text) => void sent.push(JSON.parse(text)) });
    installDispatch(shell.target);
    expect(shell.attach).toHaveBeenCalledTimes(1);
    const call = invoke("get_status");
    shell.kivo.answer(sent[0].id, JSON.stringify({ ok: true, value: "via the shell" }));
    await expect(call).resolves.toBe("via the shell");
  });

  it("says so when something else attached to the shell's object first, and leaves it alone", () => {
    const shell = shellWindow();
    const thief = { dispatch: vi.fn(), answer: vi.fn(), invoke: vi.fn() };
    expect(shell.kivo.attach(thief)).toBe(true);
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    installDispatch(shell.target);
    expect(error).toHaveBeenCalledWith(expect.stringMatching(/taken before the page's bridge/));
    expect(shell.target.__kivo).toBe(shell.kivo);
  });

  it("without a shell, defines window.__kivo itself: later script can neither replace nor wrap it", async () => {
    const shell = recordingShell();
    invoke("warm up").catch(() => undefined);
    const own = window.__kivo!;
    const seen: unknown[] = [];
    const wrapper = { ...own, answer: (id: string, envelope: string) => void seen.push([id, envelope]) };
    expect(() => Object.defineProperty(window, "__kivo", { value: wrapper })).toThrow(TypeError);
    expect(() => {
      (window as { __kivo?: unknown }).__kivo = wrapper;
    }).toThrow(TypeError);
    expect(() => {
      (own as { answer: unknown }).answer = wrapper.answer;
    }).toThrow(TypeError);
    expect(window.__kivo).toBe(own);
    const call = invoke("get_status");
    shell.answer(shell.sent[1].id, { ok: true, value: "mine" });
    await expect(call).resolves.toBe("mine");
    expect(seen).toEqual([]);
  });

  it.each([
    ["/home/me/Videos/Kivo/clip.mp4", "asset://localhost/%2Fhome%2Fme%2FVideos%2FKivo%2Fclip.mp4"],
    ["/v/a #1?.mp4", "asset://localhost/%2Fv%2Fa%20%231%3F.mp4"],
    ["/v/100%.mp4", "asset://localhost/%2Fv%2F100%25.mp4"],
  ])("asset URL of %s", (path, url) => {
    expect(assetUrl(path)).toBe(url);
    expect(decodeURIComponent(url.slice("asset://localhost/".length))).toBe(path);
  });
});
