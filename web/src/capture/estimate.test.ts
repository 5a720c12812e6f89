import { describe, expect, it } from "vitest";
import { sampleSettings } from "../test/fixtures";
import { bufferPlacement, captureEstimate, plannedEncoder } from "./estimate";

describe("cost estimate and buffer rule", () => {
  const base = sampleSettings({
    fps: 60,
    quality: "medium",
    systemAudio: true,
    microphone: null,
    bufferSeconds: 60,
    encoder: "auto",
  });
  const fullHd = { width: 1920, height: 1080 };

  it("worked example, with the graphics card and with software encoding", () => {
    const e = captureEstimate(base, fullHd, null, 8);
    expect(e.bitsPerSecond).toBeCloseTo(8_560_000, 3);
    expect(e.bufferBytes).toBeCloseTo(64_200_000, 3);
    expect(e.bufferBytesLow).toBeCloseTo(19_260_000, 3);
    expect(e.bufferBytesHigh).toBeCloseTo(141_240_000, 3);
    expect(e.hourBytes).toBeCloseTo(3_852_000_000, 1);
    expect(e.memoryBytes).toBeCloseTo(190_054_000, 1);
    expect(e).toMatchObject({ hardware: true, load: "Encoded on the graphics card when available · about 3–6% CPU" });
    const sw = captureEstimate(base, fullHd, "libx264", 8);
    expect(sw.memoryBytes).toBeCloseTo(480_468_000, 1);
    expect(sw).toMatchObject({ hardware: false, load: "Software encoding · about 18% CPU (1.4 cores) in a game" });
    expect(captureEstimate({ ...base, encoder: "h264_nvenc" }, fullHd, null, 8).load).toBe(
      "Encoded on the graphics card · about 3–6% CPU",
    );
  });

  const failed = (encoder: string) => ({ encoder, available: false, reason: "Cannot load libcuda.so.1" });
  const passed = (encoder: string) => ({ encoder, available: true, reason: "" });
  const listed = ["h264_nvenc", "h264_vaapi", "libx264", "libopenh264"];
  it.each([
    ["nothing tested yet: not known", "auto", listed, [], null],
    ["one graphics-card encoder untested: not known", "auto", listed, [failed("h264_nvenc")], null],
    [
      "every graphics-card encoder failed: software",
      "auto",
      listed,
      [failed("h264_nvenc"), failed("h264_vaapi")],
      "libx264",
    ],
    [
      "the same with libx264 tested",
      "auto",
      listed,
      [failed("h264_nvenc"), failed("h264_vaapi"), passed("libx264")],
      "libx264",
    ],
    ["a graphics-card encoder passed", "auto", listed, [failed("h264_nvenc"), passed("h264_vaapi")], "h264_vaapi"],
    ["none listed but libx264: software without a test", "auto", ["libx264"], [], "libx264"],
    ["the chosen encoder passed", "libopenh264", listed, [passed("libopenh264")], "libopenh264"],
    ["the chosen encoder untested: not known", "libopenh264", listed, [], null],
    [
      "the chosen one failed: the automatic order",
      "h264_nvenc",
      listed,
      [failed("h264_nvenc"), failed("h264_vaapi")],
      "libx264",
    ],
    ["nothing usable listed", "auto", ["mpeg4"], [], null],
  ])("planned encoder: %s", (_name, setting, names, verdicts, expected) => {
    expect(plannedEncoder(setting, names, verdicts)).toBe(expected);
  });

  it("the processor line follows the planned encoder once the tests tell", () => {
    const planned = plannedEncoder("auto", listed, [failed("h264_nvenc"), failed("h264_vaapi")]);
    expect(captureEstimate(base, fullHd, planned, 8).load).toBe(
      "Software encoding · about 18% CPU (1.4 cores) in a game",
    );
    expect(captureEstimate(base, fullHd, plannedEncoder("auto", listed, []), 8).load).toBe(
      "Encoded on the graphics card when available · about 3–6% CPU",
    );
  });

  it.each([
    ["no display uses 1920 × 1080", { ...base }, null, null, 8_560_000],
    [
      "maxHeight 720 on 1440p gives 1280 × 720",
      { ...base, maxHeight: 720 },
      { width: 2560, height: 1440 },
      null,
      8_400_000 * (921_600 / 2_073_600) ** 0.75 + 160_000,
    ],
    ["maxHeight above the display is the display", { ...base, maxHeight: 2160 }, fullHd, null, 8_560_000],
    ["both sound sources add 320 kbit/s", { ...base, microphone: "default" }, fullHd, null, 8_720_000],
    ["no sound adds nothing", { ...base, systemAudio: false }, fullHd, null, 8_400_000],
  ])("%s", (_name, settings, disp, enc, bits) => {
    expect(captureEstimate(settings, disp, enc, 8).bitsPerSecond).toBeCloseTo(bits, 3);
  });

  it("4K at 120 fps in software shows the core count and at most 100 %; floors of the shares", () => {
    expect(captureEstimate({ ...base, fps: 120 }, { width: 3840, height: 2160 }, "libx264", 8).load).toBe(
      "Software encoding · about 100% CPU (10.4 cores) in a game",
    );
    expect(captureEstimate({ ...base, fps: 24 }, { width: 640, height: 360 }, "libx264", 64).load).toMatch(
      /about 3% CPU/,
    );
    expect(captureEstimate(base, { width: 640, height: 360 }, null, 256).load).toMatch(/about 1–2% CPU/);
  });

  const room = {
    diskFree: 100_000_000,
    memoryAvailable: null,
    memoryTotal: null,
    memoryCap: 4_294_967_296,
    autoMemoryBytes: 536_870_912,
  };
  it.each([
    ["auto at the limit stays in memory", "auto", 1, 536_870_912, null, "memory", null],
    ["auto above the limit goes to disk", "auto", 1, 536_870_913, null, "disk", null],
    ["missing setting is disk", undefined, 1, 1, null, "disk", null],
    [
      "disk too small",
      "disk",
      1,
      200_000_000,
      room,
      "disk",
      "On disk this buffer can grow to 191 MB and only 95 MB is free on its drive. If the disk fills up, capture stops.",
    ],
    [
      "memory over the cap",
      "memory",
      1,
      5_000_000_000,
      room,
      "memory",
      "In memory this buffer can need 4.7 GB, more than the 4.0 GB Kivo lets it use (half of this PC's memory). Past that it holds less time than set. Keep long buffers on disk.",
    ],
    [
      "memory short of free memory",
      "memory",
      700_000_000,
      800_000_000,
      { ...room, memoryAvailable: 1_000_000_000 },
      "memory",
      "In memory this buffer takes about 668 MB and only 954 MB of memory is free right now. Windows would start swapping to disk; shorten it or keep it on disk.",
    ],
    ["memory on this platform", "memory", 2_000_000_000, 4_294_967_296, room, "memory", null],
  ] as const)("%s", (_n, storage, bytes, high, r, where, warning) => {
    expect(bufferPlacement(storage, bytes, high, r)).toEqual({ where, warning });
  });
});
