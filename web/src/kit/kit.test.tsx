import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { AppProvider } from "../app/AppProvider";
import { fakeShell } from "../test/fixtures";
import { copyText } from "./clipboard";
import { ContextMenuHost, openContextMenu } from "./ContextMenu";
import { CopyButton, PathField, PathText, ProgressBar, Segmented } from "./controls";
import { ICON_NAMES } from "./Icon";
import { DurationField, NumberField } from "./NumberField";

describe("number field", () => {
  function Harness({ min = 1, max = 100, initial = 10 }) {
    const [v, setV] = useState(initial);
    return (
      <>
        <NumberField id="n" label="n" value={v} min={min} max={max} onChange={setV} />
        <output>{v}</output>
      </>
    );
  }

  it.each([
    ["", "1"],
    ["5000", "100"],
    ["4a2", "42"],
  ])("typing %j then leaving gives %s", async (typed, shown) => {
    render(<Harness />);
    const input = screen.getByLabelText("n");
    await userEvent.clear(input);
    if (typed) await userEvent.type(input, typed);
    await userEvent.tab();
    expect(input).toHaveValue(shown);
    expect(screen.getByText(shown, { selector: "output" })).toBeInTheDocument();
  });

  it("arrows step by 1, with Shift by 10, clamped", async () => {
    render(<Harness initial={95} />);
    const input = screen.getByLabelText("n");
    fireEvent.keyDown(input, { key: "ArrowUp" });
    expect(screen.getByText("96", { selector: "output" })).toBeInTheDocument();
    fireEvent.keyDown(input, { key: "ArrowUp", shiftKey: true });
    expect(screen.getByText("100", { selector: "output" })).toBeInTheDocument();
  });
});

describe("duration field", () => {
  it("90 typed as minutes gives 5400 and shows 1 h 30 m 0 s", async () => {
    const onChange = vi.fn();
    function Harness() {
      const [v, setV] = useState(0);
      return <DurationField id="d" value={v} min={0} onChange={(s) => (onChange(s), setV(s))} />;
    }
    render(<Harness />);
    const minutes = screen.getByLabelText("Minutes");
    await userEvent.clear(minutes);
    await userEvent.type(minutes, "90{Enter}");
    expect(onChange).toHaveBeenCalledWith(5400);
    expect(screen.getByLabelText("Hours")).toHaveValue("1");
    expect(minutes).toHaveValue("30");
    expect(screen.getByLabelText("Seconds")).toHaveValue("0");
  });

  it("an entry clamped back to the minimum resets the parts", async () => {
    const onChange = vi.fn();
    render(<DurationField id="d" value={15} min={15} onChange={onChange} />);
    const seconds = screen.getByLabelText("Seconds");
    await userEvent.clear(seconds);
    await userEvent.type(seconds, "3{Enter}");
    expect(onChange).not.toHaveBeenCalled();
    expect(seconds).toHaveValue("15");
  });
});

describe("paths", () => {
  const LONG = "/home/someone/a/long/way/down/Videos/Kivo library";

  it("a path field shows the end of a long path while it does not hold the focus", async () => {
    function Harness() {
      const [v, setV] = useState("/tmp");
      return (
        <>
          <PathField aria-label="Folder" value={v} onChange={(e) => setV(e.target.value)} />
          <button type="button" onClick={() => setV(LONG)}>
            Browse
          </button>
        </>
      );
    }
    // The test page lays nothing out: give every field a content of 500 px.
    const width = vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockReturnValue(500);
    try {
      render(<Harness />);
      const field = screen.getByRole("textbox", { name: "Folder" });
      expect(field).toHaveAttribute("title", "/tmp");
      // A path chosen from outside: the field moves to its end.
      await userEvent.click(screen.getByRole("button", { name: "Browse" }));
      expect(field).toHaveValue(LONG);
      expect(field).toHaveAttribute("title", LONG);
      expect(field.scrollLeft).toBe(500);
      // While typing the caret decides what shows; leaving the field shows the end again.
      field.scrollLeft = 0;
      await userEvent.type(field, "s");
      expect(field.scrollLeft).toBe(0);
      await userEvent.tab();
      await waitFor(() => expect(field.scrollLeft).toBe(500));
    } finally {
      width.mockRestore();
    }
  });

  it("path text keeps the whole path as its tooltip and reads left to right", () => {
    render(<PathText path={LONG} />);
    const shown = screen.getByTitle(LONG);
    expect(shown).toHaveTextContent(LONG);
    expect(shown.querySelector("bdi")).toHaveAttribute("dir", "ltr");
  });
});

describe("small controls", () => {
  it("segmented: arrows select and move focus, wrapping; only the selected option is tabbable", async () => {
    function Harness() {
      const [v, setV] = useState("b");
      return (
        <Segmented
          label="Pick"
          value={v}
          onChange={setV}
          options={[
            { value: "a", label: "A" },
            { value: "b", label: "B" },
            { value: "c", label: "C" },
          ]}
        />
      );
    }
    render(<Harness />);
    const b = screen.getByRole("radio", { name: "B" });
    expect(b).toHaveAttribute("tabindex", "0");
    expect(screen.getByRole("radio", { name: "A" })).toHaveAttribute("tabindex", "-1");
    b.focus();
    await userEvent.keyboard("{ArrowRight}{ArrowRight}");
    expect(screen.getByRole("radio", { name: "A" })).toHaveAttribute("aria-checked", "true");
    expect(screen.getByRole("radio", { name: "A" })).toHaveFocus();
  });

  it("progress bar clamps", () => {
    render(<ProgressBar value={140} label="p" />);
    expect(screen.getByRole("progressbar", { name: "p" })).toHaveAttribute("aria-valuenow", "100");
  });

  it("has the 31 icons", () => {
    expect(ICON_NAMES).toHaveLength(31);
  });

  it("copy falls back to the copy command when the clipboard refuses", async () => {
    vi.mocked(navigator.clipboard.writeText).mockRejectedValueOnce(new Error("denied"));
    const exec = vi.spyOn(document, "execCommand").mockImplementation(() => true);
    await copyText("hello");
    expect(exec).toHaveBeenCalledWith("copy");
    expect(document.querySelector("textarea")).toBeNull();
  });

  it("copy button shows the toast", async () => {
    fakeShell();
    render(
      <AppProvider>
        <CopyButton text="sudo apt install ffmpeg" />
        <ToastsProbe />
      </AppProvider>,
    );
    await userEvent.click(screen.getByRole("button", { name: "Copy" }));
    expect(navigator.clipboard.writeText).toHaveBeenCalledWith("sudo apt install ffmpeg");
    await screen.findByText("Copied to clipboard");
  });
});

import { useToasts } from "../app/AppProvider";
function ToastsProbe() {
  return (
    <ul>
      {useToasts().map((t) => (
        <li key={t.id}>{t.message}</li>
      ))}
    </ul>
  );
}

describe("context menu", () => {
  it("opens views' menus placed inside the window, runs an item after closing, keys move focus", async () => {
    const run = vi.fn();
    render(
      <>
        <ContextMenuHost />
        <div
          data-testid="target"
          onContextMenu={(e) =>
            openContextMenu(e, [
              "Clip",
              { label: "Rename", run },
              "separator",
              { label: "Gone", disabled: true, run },
              { label: "Delete", danger: true, run },
            ])
          }
        />
      </>,
    );
    const menuSize = { width: 200, height: 120 };
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      return { ...menuSize, left: 0, top: 0, right: 0, bottom: 0, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
    });
    Object.defineProperty(window, "innerHeight", { configurable: true, value: 700 });
    fireEvent.contextMenu(screen.getByTestId("target"), { clientX: 1150, clientY: 650 });
    const menu = await screen.findByRole("menu");
    await waitFor(() => expect(menu.style.visibility).toBe("visible"));
    expect(menu.style.left).toBe(`${1180 - 200 - 8}px`);
    expect(menu.style.top).toBe(`${650 - 120}px`);
    expect(screen.getByRole("menuitem", { name: "Rename" })).toHaveFocus();
    await userEvent.keyboard("{ArrowDown}");
    expect(screen.getByRole("menuitem", { name: "Delete" })).toHaveFocus();
    await userEvent.keyboard("{ArrowDown}");
    expect(screen.getByRole("menuitem", { name: "Rename" })).toHaveFocus();
    await userEvent.keyboard("{Enter}");
    expect(run).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();
    vi.restoreAllMocks();
  });

  it("suppresses the webview menu; a text field gets the text menu; Escape closes", async () => {
    render(
      <>
        <ContextMenuHost />
        <input aria-label="title" defaultValue="hello" readOnly />
        <p>plain</p>
      </>,
    );
    const plain = fireEvent.contextMenu(screen.getByText("plain"));
    expect(plain).toBe(false); // default prevented
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.contextMenu(screen.getByLabelText("title"));
    await screen.findByRole("menu");
    expect(screen.getByRole("menuitem", { name: "Cut" })).toBeDisabled();
    expect(screen.getByRole("menuitem", { name: "Copy" })).toBeDisabled();
    expect(screen.getByRole("menuitem", { name: "Paste" })).toBeDisabled();
    expect(screen.getByRole("menuitem", { name: "Select all" })).toBeEnabled();
    act(() => {
      fireEvent.keyDown(document, { key: "Escape" });
    });
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("paste inserts the clipboard text at the selection", async () => {
    vi.mocked(navigator.clipboard.readText).mockResolvedValue("big ");
    function Field() {
      const [v, setV] = useState("a dog");
      return <input aria-label="t" value={v} onChange={(e) => setV(e.target.value)} />;
    }
    render(
      <>
        <ContextMenuHost />
        <Field />
      </>,
    );
    const input = screen.getByLabelText("t") as HTMLInputElement;
    input.setSelectionRange(2, 2);
    fireEvent.contextMenu(input);
    await userEvent.click(await screen.findByRole("menuitem", { name: "Paste" }));
    await waitFor(() => expect(input).toHaveValue("a big dog"));
  });
});
