import { describe, expect, it } from "vitest";
import { canonicalJson, sameRecord } from "./json";

describe("sameRecord", () => {
  it.each([
    [
      "keys in another order",
      { a: 1, b: { c: [1, { d: 2, e: 3 }], f: null } },
      { b: { f: null, c: [1, { e: 3, d: 2 }] }, a: 1 },
      true,
    ],
    ["a changed value deep inside", { a: { b: [1, 2] } }, { a: { b: [1, 3] } }, false],
    ["arrays keep their order", { a: [1, 2] }, { a: [2, 1] }, false],
    ["a key missing", { a: 1, b: null }, { a: 1 }, false],
  ])("%s", (_name, a, b, same) => {
    expect(sameRecord(a, b)).toBe(same);
  });

  it("writes plain values as JSON does", () => {
    expect(canonicalJson({ b: "x", a: [true, null] })).toBe('{"a":[true,null],"b":"x"}');
    expect(canonicalJson(null)).toBe("null");
  });
});
