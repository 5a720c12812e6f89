import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { lazy } from "react";
import { describe, expect, it, vi } from "vitest";
import { App, Later } from "../App";
import { AppProvider } from "../app/AppProvider";
import { fakeShell, sampleTools } from "../test/fixtures";
import { Frame } from "./Frame";

function shell() {
  return fakeShell().answer("plugin:app|version", "0.3.7").answer("plugin:updater|check", null);
}

describe("the page's first frame", () => {
  it("is drawn before the tools are known", async () => {
    const bridge = shell();
    bridge.hold("get_tools");
    render(<App />);

    // The title bar, the navigation and the waiting main area, with get_tools still unanswered.
    const nav = screen.getByRole("navigation", { name: "Main" });
    expect(within(nav).getByTitle("Capture (Ctrl+1)")).toHaveAttribute("aria-current", "page");
    expect(within(nav).getByTitle("Library (Ctrl+2)")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Close" })).toBeInTheDocument();
    expect(screen.getByText("Detecting FFmpeg…")).toBeInTheDocument();
    // The report is asked for once that frame is painted.
    await waitFor(() => expect(bridge.pending("get_tools")).toHaveLength(1));
    expect(screen.getByText("Detecting FFmpeg…")).toBeInTheDocument();

    await act(async () => bridge.pending("get_tools")[0].resolve(sampleTools()));
    expect(await screen.findByRole("heading", { name: "Capture" }, { timeout: 10_000 })).toBeInTheDocument();
  });

  it("asks for the FFmpeg report only after the frame is drawn", async () => {
    // The frames are held here, so that a slow run cannot paint one before the checks below.
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    try {
      const bridge = shell();
      render(<App />);
      await act(async () => undefined); // the answers arrive
      // The report is asked for only after the waiting frame is drawn (its answer, and the work of
      // making it in the program, would hold that frame back).
      expect(bridge.callsOf("get_tools")).toHaveLength(0);
      expect(screen.getByText("Detecting FFmpeg…")).toBeInTheDocument();
      expect(screen.queryByRole("heading", { name: "Capture" })).toBeNull();
    } finally {
      const held = frames.splice(0);
      vi.unstubAllGlobals();
      await act(async () => held.forEach((callback) => callback(performance.now())));
    }
    expect(await screen.findByRole("heading", { name: "Capture" }, { timeout: 10_000 })).toBeInTheDocument();
  });

  it("keeps the frame while a view's script loads", async () => {
    shell();
    let arrive: () => void = () => undefined;
    const arrived = new Promise<void>((resolve) => {
      arrive = resolve;
    });
    const Slow = lazy(() => arrived.then(() => ({ default: () => <p>Library stand-in</p> })));
    render(
      <AppProvider>
        <Frame
          views={{
            capture: () => <p>Capture stand-in</p>,
            library: () => (
              <Later label="Library">
                <Slow />
              </Later>
            ),
            settings: () => <p>Settings stand-in</p>,
          }}
        />
      </AppProvider>,
    );
    expect(await screen.findByText("Capture stand-in", undefined, { timeout: 10_000 })).toBeInTheDocument();
    fireEvent.keyDown(window, { key: "2", ctrlKey: true });
    expect(screen.getByRole("status", { name: "Loading Library" })).toBeInTheDocument();
    const nav = screen.getByRole("navigation", { name: "Main" });
    expect(within(nav).getByTitle("Library (Ctrl+2)")).toHaveAttribute("aria-current", "page");
    await act(async () => arrive());
    expect(await screen.findByText("Library stand-in")).toBeInTheDocument();
  });
});
