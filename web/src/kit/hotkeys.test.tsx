import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { fakeShell } from "../test/fixtures";
import type { Hotkeys } from "../api/types";
import {
  classifyKey,
  conflictCheck,
  HotkeyBadge,
  HotkeyField,
  HINT_NEEDS_MODIFIER,
  HINT_UNUSABLE,
} from "./HotkeyRecorder";

const press = (
  code: string,
  key: string,
  mods: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey", boolean>> = {},
) => ({
  code,
  key,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe("classifying a key press", () => {
  it.each([
    [press("KeyA", "a"), { kind: "hint", text: HINT_NEEDS_MODIFIER }],
    [press("F9", "F9"), { kind: "combo", text: "F9" }],
    [press("KeyS", "S", { shiftKey: true, ctrlKey: true }), { kind: "combo", text: "Ctrl+Shift+S" }],
    [press("Digit4", "4", { altKey: true, metaKey: true }), { kind: "combo", text: "Alt+Super+4" }],
    [press("Enter", "Enter", { ctrlKey: true }), { kind: "hint", text: HINT_UNUSABLE }],
    [press("Backspace", "Backspace"), { kind: "clear" }],
    [press("Backspace", "Backspace", { ctrlKey: true }), { kind: "hint", text: HINT_UNUSABLE }],
    [press("Escape", "Escape"), { kind: "cancel" }],
    [press("ShiftLeft", "Shift", { shiftKey: true }), { kind: "wait" }],
    [press("F25", "F25", { ctrlKey: true }), { kind: "hint", text: HINT_UNUSABLE }],
    [press("NumpadEnter", "Enter", { altKey: true }), { kind: "combo", text: "Alt+NumpadEnter" }],
  ])("%j", (event, outcome) => {
    expect(classifyKey(event)).toEqual(outcome);
  });
});

const bindings: Hotkeys = {
  saveClip: "Ctrl+Shift+S",
  toggleRecording: "",
  toggleCapture: "Alt+Shift+F8",
  reviewBuffer: "Alt+Shift+F7",
};

function Field({ validate = conflictCheck("toggleCapture", bindings), initial = "Alt+Shift+F8", badge = false }) {
  const [v, setV] = useState(initial);
  const Form = badge ? HotkeyBadge : HotkeyField;
  return (
    <>
      <Form value={v} onChange={setV} label="Start / stop capture" validate={validate} />
      <output>{v === "" ? "(empty)" : v}</output>
    </>
  );
}

describe("recorder", () => {
  it("a conflict with another action is named without asking the back end", async () => {
    const bridge = fakeShell();
    render(<Field />);
    const button = screen.getByRole("button", {
      name: /^Start \/ stop capture: Alt\+Shift\+F8\. Press Enter to change\./,
    });
    fireEvent.click(button);
    fireEvent.keyDown(button, press("KeyS", "S", { shiftKey: true, ctrlKey: true }));
    expect(await screen.findByText('Ctrl+Shift+S: already used for "Save clip".')).toBeInTheDocument();
    expect(bridge.callsOf("check_hotkey")).toHaveLength(0);
    expect(screen.getByText("Alt+Shift+F8", { selector: "output" })).toBeInTheDocument();
  });

  it("the back end's reason is shown; ok takes the combination and stops", async () => {
    const bridge = fakeShell();
    bridge.answer("check_hotkey", (args: { accelerator?: unknown } | undefined) =>
      args?.accelerator === "Shift+K" ? { ok: false, reason: "Add Ctrl, Alt or Super." } : { ok: true, reason: null },
    );
    render(<Field />);
    const button = screen.getByRole("button", { name: /^Start \/ stop capture:/ });
    fireEvent.click(button);
    fireEvent.keyDown(button, press("KeyK", "K", { shiftKey: true }));
    expect(await screen.findByText("Shift+K: Add Ctrl, Alt or Super.")).toBeInTheDocument();
    fireEvent.keyDown(button, press("KeyK", "k", { ctrlKey: true }));
    await waitFor(() => expect(screen.getByText("Ctrl+K", { selector: "output" })).toBeInTheDocument());
    expect(button).toHaveAccessibleName("Start / stop capture: Ctrl+K. Press Enter to change.");
  });

  it("an answer for an older key press is dropped", async () => {
    const bridge = fakeShell();
    bridge.hold("check_hotkey");
    render(<Field />);
    const button = screen.getByRole("button", { name: /^Start \/ stop capture:/ });
    fireEvent.click(button);
    fireEvent.keyDown(button, press("KeyA", "a", { ctrlKey: true }));
    await waitFor(() => expect(bridge.pending("check_hotkey")).toHaveLength(1));
    fireEvent.keyDown(button, press("KeyB", "b", { ctrlKey: true }));
    await waitFor(() => expect(bridge.pending("check_hotkey")).toHaveLength(2));
    const [older, newer] = bridge.pending("check_hotkey");
    await act(async () => older.resolve({ ok: true, reason: null }));
    expect(screen.getByText("Alt+Shift+F8", { selector: "output" })).toBeInTheDocument();
    await act(async () => newer.resolve({ ok: true, reason: null }));
    expect(screen.getByText("Ctrl+B", { selector: "output" })).toBeInTheDocument();
  });

  it("the same combination stops without asking; Backspace clears; Escape keeps; a failing check takes the key", async () => {
    const validate = vi.fn(() => Promise.reject(new Error("gone")));
    render(<Field validate={validate} badge />);
    const badge = screen.getByRole("button", { name: /^Start \/ stop capture:/ });
    expect(badge).toHaveAttribute("title", "Start / stop capture: click to change");
    fireEvent.click(badge);
    expect(badge).toHaveTextContent("Press keys…");
    fireEvent.keyDown(badge, press("F8", "F8", { altKey: true, shiftKey: true }));
    expect(validate).not.toHaveBeenCalled();
    expect(badge).toHaveTextContent("Alt+Shift+F8");
    fireEvent.click(badge);
    fireEvent.keyDown(badge, press("Escape", "Escape"));
    expect(badge).toHaveTextContent("Alt+Shift+F8");
    fireEvent.click(badge);
    fireEvent.keyDown(badge, press("KeyP", "p", { ctrlKey: true }));
    await waitFor(() => expect(badge).toHaveTextContent("Ctrl+P"));
    fireEvent.click(badge);
    fireEvent.keyDown(badge, press("Backspace", "Backspace"));
    expect(badge).toHaveTextContent("Set hotkey");
    expect(screen.getByText("(empty)")).toBeInTheDocument();
  });
});
