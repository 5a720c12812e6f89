import { describe, expect, it, vi } from "vitest";
import { assetUrl, invoke, listen, setTransport } from ".";
import { dispatch } from "./bridge";
import { FakeBridge } from "./fake";

describe("the wire to the shell", () => {
  it("sends {cmd, args} as plain JSON and unwraps the envelope", async () => {
    const post = vi.fn(async () => ({ ok: true, value: { answer: 42 } }));
    setTransport({ post });
    await expect(invoke("save_clip", { seconds: null, displays: undefined, nested: { a: undefined, b: 1 } })).resolves.toEqual({
      answer: 42,
    });
    expect(post).toHaveBeenCalledWith({ cmd: "save_clip", args: { seconds: null, nested: { b: 1 } } });
  });

  it("rejects with the shell's error value as sent, and refuses an answer that is no envelope", async () => {
    setTransport({ post: async () => ({ ok: false, error: { code: "invalid", message: "No." } }) });
    await expect(invoke("x")).rejects.toEqual({ code: "invalid", message: "No." });
    setTransport({ post: async () => "hello" });
    await expect(invoke("x")).rejects.toMatch(/unknown form/);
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
    expect(bridge.callsOf("plugin:event|listen")).toEqual([{ cmd: "plugin:event|listen", args: { event: "plova://event" } }]);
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

  it.each([
    ["/home/me/Videos/Kivo/clip.mp4", "asset://localhost/%2Fhome%2Fme%2FVideos%2FKivo%2Fclip.mp4"],
    ["/v/a #1?.mp4", "asset://localhost/%2Fv%2Fa%20%231%3F.mp4"],
    ["/v/100%.mp4", "asset://localhost/%2Fv%2F100%25.mp4"],
  ])("asset URL of %s", (path, url) => {
    expect(assetUrl(path)).toBe(url);
    expect(decodeURIComponent(url.slice("asset://localhost/".length))).toBe(path);
  });
});
