import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeShell, sampleAppSettings, sampleItem, sampleSettings, sampleStatus, sampleTools } from "../test/fixtures";
import { AppProvider, useApp, useAppCore, useToasts, type AppContextValue } from "./AppProvider";
import { useUiPreference } from "./prefs";
import { themeStore } from "./theme";

const wrapper = ({ children }: { children: ReactNode }) => <AppProvider>{children}</AppProvider>;

function useBoth() {
  return { app: useApp(), toasts: useToasts() };
}

async function mounted() {
  const hook = renderHook(useBoth, { wrapper });
  await waitFor(() => expect(hook.result.current.app.appSettings).not.toBeNull());
  await waitFor(() => expect(hook.result.current.app.tools).not.toBeNull());
  return hook;
}

afterEach(() => {
  vi.useRealTimers();
});

describe("AppProvider", () => {
  it("useApp outside AppProvider fails", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => renderHook(() => useApp())).toThrow("useApp outside AppProvider");
  });

  it("a status event redraws what shows the status and leaves the rest alone", async () => {
    const bridge = fakeShell();
    const draws = { core: 0, full: 0 };
    function WithoutStatus() {
      useAppCore();
      draws.core += 1;
      return null;
    }
    function WithStatus() {
      const { status } = useApp();
      draws.full += 1;
      return <span data-testid="buffered">{status.bufferedSeconds}</span>;
    }
    render(
      <AppProvider>
        <WithoutStatus />
        <WithStatus />
      </AppProvider>,
    );
    await waitFor(() => expect(bridge.listening.has("plova://event")).toBe(true));
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    const before = { ...draws };
    act(() => {
      bridge.emit("plova://event", { ...sampleStatus({ capturing: true, bufferedSeconds: 7 }), type: "status" });
    });
    expect(screen.getByTestId("buffered").textContent).toBe("7");
    expect(draws.full).toBeGreaterThan(before.full);
    expect(draws.core).toBe(before.core);
  });

  it("loads settings, application settings, status and tools at once", async () => {
    const bridge = fakeShell({ status: sampleStatus({ capturing: true, bufferedSeconds: 12 }) });
    const { result } = await mounted();
    expect(result.current.app.settings).toEqual(sampleSettings());
    expect(result.current.app.status.capturing).toBe(true);
    expect(bridge.listening.has("plova://event")).toBe(true);
  });

  it("a failed first load shows its message as an error toast", async () => {
    const bridge = fakeShell();
    bridge.reject("get_settings", { code: "io", message: "Disk on fire." });
    const { result } = await mounted();
    expect(result.current.app.settings).toBeNull();
    expect(result.current.toasts).toEqual([{ id: expect.any(Number), kind: "error", message: "Disk on fire." }]);
  });

  it("handles engine events by type", async () => {
    const bridge = fakeShell();
    const { result } = await mounted();
    const item = sampleItem({ durationSeconds: 14.6 });
    act(() => {
      bridge.emit("plova://event", { type: "clipSaved", item });
      bridge.emit("plova://event", { type: "libraryChanged" });
      bridge.emit("plova://event", { type: "autoCapture", action: "started", trigger: "Game.exe", message: null });
      bridge.emit("plova://event", { type: "autoCapture", action: "failed", trigger: "Game.exe", message: null });
      bridge.emit("plova://event", { type: "bufferKept", snapshot: {}, trigger: "x" });
    });
    const app = result.current.app;
    expect(app.lastSaved).toEqual(item);
    expect(app.libraryVersion).toBe(2);
    expect(result.current.toasts.map((t) => t.message)).toEqual(["Clip saved — 15 s", "Capture started: Game.exe"]);
    expect(app.warnings.map((w) => w.message)).toEqual(["Capture did not start for Game.exe: unknown error"]);

    bridge.answer("get_status", sampleStatus({ capturing: false }));
    act(() => {
      bridge.emit("plova://event", { ...sampleStatus({ capturing: true, error: "Encoder hiccup." }), type: "status" });
    });
    expect(result.current.app.status.capturing).toBe(true);
    expect(result.current.app.status).not.toHaveProperty("type");
    act(() => {
      bridge.emit("plova://event", { type: "captureStopped", error: "FFmpeg exited with 1." });
    });
    await waitFor(() => expect(result.current.app.status.capturing).toBe(false));
    expect(result.current.app.warnings.map((w) => w.message)).toEqual([
      "Capture did not start for Game.exe: unknown error",
      "Encoder hiccup.",
      "Capture stopped: FFmpeg exited with 1.",
    ]);
  });

  it("a warning twice shows once, and not after a reload while it is among the seen ones", async () => {
    const bridge = fakeShell();
    const first = await mounted();
    act(() => {
      bridge.emit("plova://event", { type: "warning", message: "Low disk." });
      bridge.emit("plova://event", { type: "warning", message: "Low disk." });
    });
    expect(first.result.current.app.warnings).toHaveLength(1);
    first.unmount();

    const again = fakeShell();
    const second = await mounted();
    act(() => {
      again.emit("plova://event", { type: "warning", message: "Low disk." });
    });
    expect(second.result.current.app.warnings).toHaveLength(0);
    expect(JSON.parse(localStorage.getItem("kivo.seenWarnings")!)).toEqual(["Low disk."]);
  });

  it("keeps the newest five warnings and the 50 newest seen texts", async () => {
    localStorage.setItem("kivo.seenWarnings", JSON.stringify(Array.from({ length: 50 }, (_, i) => `old ${i}`)));
    const bridge = fakeShell();
    const { result } = await mounted();
    act(() => {
      for (let i = 1; i <= 6; i += 1) bridge.emit("plova://event", { type: "warning", message: `w${i}` });
    });
    expect(result.current.app.warnings.map((w) => w.message)).toEqual(["w2", "w3", "w4", "w5", "w6"]);
    const seen = JSON.parse(localStorage.getItem("kivo.seenWarnings")!);
    expect(seen).toHaveLength(50);
    expect(seen.at(-1)).toBe("w6");
    expect(seen[0]).toBe("old 6");
  });

  it("keeps four toasts; error toasts last 8 s, others 4 s", async () => {
    fakeShell();
    const { result } = await mounted();
    vi.useFakeTimers();
    act(() => {
      for (let i = 1; i <= 5; i += 1) result.current.app.toast(i === 5 ? "error" : "info", `t${i}`);
    });
    expect(result.current.toasts.map((t) => t.message)).toEqual(["t2", "t3", "t4", "t5"]);
    act(() => void vi.advanceTimersByTime(4000));
    expect(result.current.toasts.map((t) => t.message)).toEqual(["t5"]);
    act(() => void vi.advanceTimersByTime(3999));
    expect(result.current.toasts).toHaveLength(1);
    act(() => void vi.advanceTimersByTime(1));
    expect(result.current.toasts).toHaveLength(0);
  });

  it("a toast does not redraw views that only use useApp", async () => {
    fakeShell();
    let draws = 0;
    let app: AppContextValue | null = null;
    function View() {
      app = useApp();
      draws += 1;
      return null;
    }
    render(
      <AppProvider>
        <View />
      </AppProvider>,
    );
    await waitFor(() => expect(app!.tools).not.toBeNull());
    await waitFor(() => expect(app!.appSettings).not.toBeNull());
    const before = draws;
    act(() => app!.toast("info", "hello"));
    expect(draws).toBe(before);
  });

  it("attempt turns a failure into an error toast and nothing", async () => {
    fakeShell();
    const { result } = await mounted();
    let out: unknown = "x";
    await act(async () => {
      out = await result.current.app.attempt(() => Promise.reject({ code: "io", message: "Nope." }));
    });
    expect(out).toBeUndefined();
    expect(result.current.toasts.at(-1)).toMatchObject({ kind: "error", message: "Nope." });
  });

  it("saveSettings reads the tools again only when the FFmpeg path changed", async () => {
    const bridge = fakeShell();
    const { result } = await mounted();
    bridge.answer("get_tools", sampleTools({ ffmpeg: "/opt/ffmpeg" }));
    await act(() => result.current.app.saveSettings(sampleSettings({ fps: 30 })));
    expect(bridge.callsOf("get_tools")).toHaveLength(1);
    await act(() => result.current.app.saveSettings((s) => ({ ...s, ffmpegPath: "/opt/ffmpeg" })));
    expect(bridge.callsOf("get_tools")).toHaveLength(2);
    expect(result.current.app.tools?.ffmpeg).toBe("/opt/ffmpeg");
    expect(result.current.app.settings?.fps).toBe(30);
  });

  it("saves one at a time, each built from the newest saved record", async () => {
    const bridge = fakeShell();
    const { result } = await mounted();
    bridge.hold("update_settings");
    let a!: Promise<unknown>;
    let b!: Promise<unknown>;
    act(() => {
      a = result.current.app.saveSettings((s) => ({ ...s, fps: 30 }));
      b = result.current.app.saveSettings((s) => ({ ...s, clipSeconds: 15 }));
    });
    await waitFor(() => expect(bridge.pending("update_settings")).toHaveLength(1));
    const first = bridge.pending("update_settings")[0];
    await act(async () => first.resolve(first.args!.settings));
    await waitFor(() => expect(bridge.pending("update_settings")).toHaveLength(1));
    const second = bridge.pending("update_settings")[0];
    expect(second.args!.settings).toMatchObject({ fps: 30, clipSeconds: 15 });
    await act(async () => second.resolve(second.args!.settings));
    await act(() => Promise.all([a, b]));
    expect(result.current.app.settings).toMatchObject({ fps: 30, clipSeconds: 15 });
  });
});

describe("preference merge", () => {
  it("sends storage-only preferences, never the shown-once list or the update snooze", async () => {
    localStorage.setItem("kivo.sidebar", "closed");
    localStorage.setItem("kivo.seenWarnings", '["x"]');
    localStorage.setItem("kivo.update.later", '{"version":"1.4.0","until":1}');
    localStorage.setItem("unrelated", "1");
    const bridge = fakeShell({ appSettings: sampleAppSettings({ ui: { preview: "2" } }) });
    const { result } = await mounted();
    const sent = bridge.callsOf("update_app_settings");
    expect(sent).toHaveLength(1);
    expect((sent[0].args!.settings as { ui: unknown }).ui).toEqual({ preview: "2", sidebar: "closed" });
    expect(result.current.app.appSettings?.ui).toEqual({ preview: "2", sidebar: "closed" });
    expect(localStorage.getItem("kivo.preview")).toBe("2");
  });

  it("the saved preference overwrites the storage copy, and the theme is applied", async () => {
    localStorage.setItem("kivo.sidebar", "closed");
    const bridge = fakeShell({ appSettings: sampleAppSettings({ ui: { sidebar: "open", theme: "mint" } }) });
    await mounted();
    expect(bridge.callsOf("update_app_settings")).toHaveLength(0);
    expect(localStorage.getItem("kivo.sidebar")).toBe("open");
    expect(localStorage.getItem("kivo.theme")).toBe("mint");
    expect(themeStore.current()).toBe("mint");
  });

  it("a refused merge keeps the record as first loaded", async () => {
    localStorage.setItem("kivo.copySizes", "x".repeat(5000));
    const bridge = fakeShell({ appSettings: sampleAppSettings({ ui: { preview: "0" } }) });
    bridge.reject("update_app_settings", {
      code: "invalid",
      message: 'The UI preference "copySizes" is longer than 4096 bytes.',
    });
    const { result } = await mounted();
    expect(result.current.app.appSettings?.ui).toEqual({ preview: "0" });
    expect(result.current.toasts).toHaveLength(0);
  });
});

describe("ui preference hook", () => {
  function Pref() {
    const [value, set] = useUiPreference("sidebar", "auto");
    return <button onClick={() => set(value === "closed" ? "open" : "closed")}>{value}</button>;
  }

  it("reads ui, else storage, else the default; sets storage and ui from the newest record", async () => {
    const bridge = fakeShell();
    bridge.hold("get_app_settings");
    render(
      <AppProvider>
        <Pref />
      </AppProvider>,
    );
    expect(screen.getByRole("button")).toHaveTextContent("auto");
    act(() => screen.getByRole("button").click());
    expect(screen.getByRole("button")).toHaveTextContent("closed");
    expect(localStorage.getItem("kivo.sidebar")).toBe("closed");
    expect(bridge.callsOf("update_app_settings")).toHaveLength(0);

    // Loads now: the storage-only value reaches ui through the merge.
    await act(async () => bridge.pending("get_app_settings")[0].resolve(sampleAppSettings({ ui: { theme: "sky" } })));
    await waitFor(() => expect(bridge.callsOf("update_app_settings")).toHaveLength(1));
    await act(async () => screen.getByRole("button").click());
    await waitFor(() => expect(screen.getByRole("button")).toHaveTextContent("open"));
    const last = bridge.callsOf("update_app_settings").at(-1)!;
    expect((last.args!.settings as { ui: unknown }).ui).toEqual({ theme: "sky", sidebar: "open" });
  });
});

describe("theme store", () => {
  it("pride sets the fill and data-rainbow; another theme removes both; listeners hear persisted changes", () => {
    const heard: string[] = [];
    const stop = themeStore.subscribe((id) => heard.push(id));
    const root = document.documentElement;
    themeStore.apply("pride", true);
    expect(root.style.getPropertyValue("--accent-fill")).toContain("linear-gradient");
    expect(root.hasAttribute("data-rainbow")).toBe(true);
    themeStore.apply("lime", false);
    expect(root.style.getPropertyValue("--accent-fill")).toBe("");
    expect(root.hasAttribute("data-rainbow")).toBe(false);
    expect(root.style.getPropertyValue("--accent")).toBe("#b9f24b");
    themeStore.apply("nonsense", true);
    expect(themeStore.current()).toBe("paper");
    expect(localStorage.getItem("kivo.theme")).toBe("paper");
    expect(heard).toEqual(["pride", "paper"]);
    stop();
    localStorage.setItem("kivo.theme", "violet");
    expect(themeStore.stored()).toBe("violet");
    localStorage.setItem("kivo.theme", "neon");
    expect(themeStore.stored()).toBe("paper");
  });
});
