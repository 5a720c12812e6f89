import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { moveBand, moveEnd, moveStart, RangeTrimmer } from "./RangeTrimmer";

describe("range rules", () => {
  it.each([
    ["start past the end stops 0.2 s before it", moveStart(9, 5), 4.8],
    ["start below zero", moveStart(-3, 5), 0],
    ["end before the start stops 0.2 s after it", moveEnd(1, 3, 10), 3.2],
    ["end past the duration", moveEnd(12, 3, 10), 10],
  ])("%s", (_name, got, want) => {
    expect(got).toBeCloseTo(want, 9);
  });

  it("the band keeps its length against both ends", () => {
    expect(moveBand(99, 3, 10)).toEqual([7, 10]);
    expect(moveBand(-5, 3, 10)).toEqual([0, 3]);
  });
});

function Harness({ duration = 10, initial = [2, 5] as [number, number], onSeek = vi.fn() }) {
  const [[s, e], set] = useState(initial);
  return (
    <RangeTrimmer duration={duration} start={s} end={e} playhead={0} onChange={(a, b) => set([a, b])} onSeek={onSeek} />
  );
}

describe("trimmer", () => {
  it("keys on the handles and the band", () => {
    const onSeek = vi.fn();
    render(<Harness onSeek={onSeek} />);
    const end = screen.getByRole("slider", { name: "Trim end" });
    fireEvent.keyDown(end, { key: "Home" });
    expect(screen.getByRole("slider", { name: "Trim start" })).toHaveAttribute("aria-valuenow", "0");
    expect(end).toHaveAttribute("aria-valuenow", "0.2");
    expect(onSeek).toHaveBeenLastCalledWith(0.2);
    fireEvent.keyDown(end, { key: "ArrowRight", shiftKey: true });
    expect(end).toHaveAttribute("aria-valuetext", "0:01.2");
    const band = screen.getByRole("slider", { name: "Move selection (keeps its length)" });
    fireEvent.keyDown(band, { key: "End" });
    expect(band).toHaveAttribute("aria-valuenow", "8.8");
    expect(band).toHaveAttribute("aria-valuetext", "0:08.8 to 0:10.0");
    expect(screen.getByText("Length 0:01.2")).toBeInTheDocument();
  });

  it("pointer drags use the track's width; a zero duration divides by nothing", () => {
    const onSeek = vi.fn();
    render(<Harness onSeek={onSeek} />);
    const track = screen.getByTestId("trimmer-track");
    vi.spyOn(track, "getBoundingClientRect").mockReturnValue({ left: 100, width: 200, top: 0, height: 20 } as DOMRect);
    fireEvent.pointerDown(track, { button: 0, clientX: 150, pointerId: 1 });
    expect(onSeek).toHaveBeenLastCalledWith(2.5);
    fireEvent.pointerMove(track, { clientX: 999, pointerId: 1 });
    expect(onSeek).toHaveBeenLastCalledWith(10);
    fireEvent.pointerUp(track, { pointerId: 1 });
    const start = screen.getByRole("slider", { name: "Trim start" });
    fireEvent.pointerDown(start, { button: 0, clientX: 100, pointerId: 2 });
    fireEvent.pointerMove(start, { clientX: 290, pointerId: 2 });
    expect(start).toHaveAttribute("aria-valuenow", "4.8");

    render(
      <RangeTrimmer duration={0} start={0} end={0} playhead={0} onChange={() => undefined} onSeek={() => undefined} />,
    );
    expect(screen.getAllByRole("slider", { name: "Trim end" })[1].style.left).toBe("0%");
  });
});
