import { describe, expect, it } from "vitest";
import {
  formatBytes,
  formatDate,
  formatDuration,
  formatResolution,
  formatTenths,
  formatViews,
  platformGuess,
  randomId,
} from "./format";

describe("formatDuration", () => {
  it.each([
    [0, "0:00"],
    [5.9, "0:05"],
    [59.9, "0:59"],
    [65, "1:05"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
    [-3, "0:00"],
    [Number.NaN, "0:00"],
  ])("%s s -> %s", (input, expected) => {
    expect(formatDuration(input)).toBe(expected);
  });
});

describe("formatTenths", () => {
  it.each([
    [75.25, "1:15.3"],
    [5, "0:05.0"],
    [59.96, "1:00.0"],
    [59.94, "0:59.9"],
    [0.05, "0:00.1"],
    [-1, "0:00.0"],
    [3600, "60:00.0"],
  ])("%s s -> %s", (input, expected) => {
    expect(formatTenths(input)).toBe(expected);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10_239, "10 KB"],
    [1536 * 1024, "1.5 MB"],
    [1_048_575, "1.0 MB"],
    [10_485_760, "10 MB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [2000 * 1024 ** 4, "2000 TB"],
  ])("%s -> %s", (input, expected) => {
    expect(formatBytes(input)).toBe(expected);
  });
});

describe("formatViews", () => {
  it.each([
    [1, "1 view"],
    [0, "0 views"],
    [999, "999 views"],
    [1000, "1K views"],
    [1999, "1.9K views"],
    [25_500, "25K views"],
    [999_999, "999K views"],
    [1_000_000, "1M views"],
    [2_500_000_000, "2.5B views"],
    [Number.POSITIVE_INFINITY, "0 views"],
  ])("%s -> %s", (input, expected) => {
    expect(formatViews(input)).toBe(expected);
  });
});

describe("small helpers", () => {
  it("formats dates relative to now and keeps unreadable text", () => {
    const now = new Date(2024, 4, 1, 18, 0);
    expect(formatDate(new Date(2024, 4, 1, 9, 5).toISOString(), now)).toMatch(/^Today 09[:.]05/);
    expect(formatDate(new Date(2024, 3, 30, 9, 5).toISOString(), now)).not.toMatch(/2024|Today/);
    expect(formatDate(new Date(2023, 3, 30, 9, 5).toISOString(), now)).toMatch(/2023/);
    expect(formatDate("yesterday-ish", now)).toBe("yesterday-ish");
  });

  it("resolution, random id and platform guess", () => {
    expect(formatResolution(1920, 1080)).toBe("1920×1080");
    expect(formatResolution(0, 1080)).toBe("—");
    expect(randomId("s3")).toMatch(/^s3-[0-9a-z]{2,14}$/);
    expect(randomId("a")).not.toBe(randomId("a"));
    expect(platformGuess("Mozilla/5.0 (Windows NT 10.0)")).toBe("windows");
    expect(platformGuess("Mozilla/5.0 (Macintosh; Intel Mac OS X)")).toBe("macos");
    expect(platformGuess("Mozilla/5.0 (X11; Linux x86_64)")).toBe("linux");
  });
});
