import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { MAX_TITLE, titleToSend } from "../lib/titles";
import { useTitleDraft } from "./useTitleDraft";

describe("the title a rename sends", () => {
  it.each([
    ["  Best  ", "Clip", "Best"],
    ["", "Clip", null],
    [" \t ", "Clip", null],
    ["Clip", "Clip", null],
    [" Clip ", "Clip", null],
    ["clip", "Clip", "clip"],
    // Only a title that was already over the limit gets here: the program answers why it is refused.
    ["x".repeat(MAX_TITLE + 5), "x".repeat(MAX_TITLE + 6), "x".repeat(MAX_TITLE + 5)],
  ])("%j over %j sends %j", (typed, current, sent) => {
    expect(titleToSend(typed, current)).toBe(sent);
  });
});

describe("a title edited in place", () => {
  type Answer = { title: string } | undefined;

  function Harness({ answer, onEnd, outer }: { answer: (t: string) => Answer; onEnd: () => void; outer: () => void }) {
    const [item, setItem] = useState({ id: "a", title: "Clip" });
    const { field } = useTitleDraft({
      item,
      rename: async (t) => {
        const renamed = answer(t);
        if (renamed) setItem({ id: "a", title: renamed.title });
        return renamed;
      },
      onEnd,
      selectOnFocus: true,
    });
    return (
      <div onKeyDown={outer}>
        <input aria-label="Title" {...field} />
        <button type="button">Elsewhere</button>
        <output>{item.title}</output>
      </div>
    );
  }

  function setup(answer: (t: string) => Answer = (t) => ({ title: t })) {
    const rename = vi.fn(answer);
    const onEnd = vi.fn();
    const outer = vi.fn();
    render(<Harness answer={rename} onEnd={onEnd} outer={outer} />);
    return { rename, onEnd, outer, field: screen.getByRole("textbox", { name: "Title" }) };
  }

  const long = "y".repeat(MAX_TITLE + 5);

  it.each([
    ["trimmed on Enter", "  Best  {Enter}", ["Best"], "Best"],
    ["kept on leaving the field", "Other", ["Other"], "Other", true],
    ["blank: nothing sent, the title comes back", "   {Enter}", [], "Clip"],
    ["empty on leaving: nothing sent", "", [], "Clip", true],
    ["unchanged: nothing sent", " Clip {Enter}", [], "Clip"],
    ["Escape: nothing sent, the title comes back", "Other{Escape}", [], "Clip"],
    ["too long: the field stops at the limit", `${long}{Enter}`, ["y".repeat(MAX_TITLE)], "y".repeat(MAX_TITLE)],
  ])("%s", async (_name, keys, sent, shown, leave = false) => {
    const { rename, onEnd, outer, field } = setup();
    await userEvent.click(field);
    expect((field as HTMLInputElement).selectionEnd! - (field as HTMLInputElement).selectionStart!).toBe(4);
    await userEvent.clear(field);
    if (keys) await userEvent.type(field, keys);
    if (leave) await userEvent.click(screen.getByRole("button", { name: "Elsewhere" }));
    // Enter and Escape leave the field; leaving it after either changes nothing more.
    expect(field).not.toHaveFocus();
    await userEvent.click(screen.getByRole("button", { name: "Elsewhere" }));
    expect(rename.mock.calls.map(([t]) => t)).toEqual(sent);
    expect(onEnd).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(field).toHaveValue(shown));
    // Escape ends the edit only, and is not passed on to what holds the field.
    expect(outer.mock.calls.some(([e]) => e.key === "Escape")).toBe(false);
  });

  it("a refused rename puts the title back; the next focus edits again", async () => {
    const { rename, onEnd, field } = setup(() => undefined);
    await userEvent.clear(field);
    await userEvent.type(field, "Nope{Enter}");
    await waitFor(() => expect(field).toHaveValue("Clip"));
    expect(rename).toHaveBeenCalledTimes(1);
    rename.mockImplementation((t) => ({ title: t }));
    await userEvent.clear(field);
    await userEvent.type(field, "Yes");
    await userEvent.tab();
    expect(rename.mock.calls.map(([t]) => t)).toEqual(["Nope", "Yes"]);
    expect(onEnd).toHaveBeenCalledTimes(2);
    await waitFor(() => expect(screen.getByRole("status")).toHaveTextContent("Yes"));
  });

  it("the draft starts over when the item or its title changes, not when the same title comes again", async () => {
    const Shown = ({ item }: { item: { id: string; title: string } }) => {
      const { field } = useTitleDraft({ item, rename: async () => undefined });
      return <input aria-label="Title" {...field} />;
    };
    const { rerender } = render(<Shown item={{ id: "a", title: "Clip" }} />);
    const field = screen.getByRole("textbox", { name: "Title" });
    const typeOver = async (text: string) => {
      await userEvent.clear(field);
      await userEvent.type(field, text);
    };
    await typeOver("Half");
    rerender(<Shown item={{ id: "a", title: "Clip" }} />);
    expect(field).toHaveValue("Half");
    rerender(<Shown item={{ id: "a", title: "Renamed elsewhere" }} />);
    expect(field).toHaveValue("Renamed elsewhere");
    await typeOver("Half");
    rerender(<Shown item={{ id: "b", title: "Renamed elsewhere" }} />);
    expect(field).toHaveValue("Renamed elsewhere");
  });
});
