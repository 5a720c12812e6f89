import { describe, expect, it } from "vitest";
import { encoderOptions, fpsOptions, resolutionOptions } from "./options";

describe("capture option lists", () => {
  it("video options", () => {
    expect(
      encoderOptions(["h264_nvenc", "h264_vaapi", "libx264", "libopenh264", "mpeg4"], "auto", null).map((o) => o.label),
    ).toEqual(["Auto", "h264_nvenc", "h264_vaapi", "libx264", "libopenh264"]);
    expect(encoderOptions(["libx264"], "hevc_custom", "libx264").map((o) => o.label)).toEqual([
      "Auto (libx264)",
      "libx264",
      "hevc_custom (using libx264)",
    ]);
    // An encoder that failed its test here is marked, with FFmpeg's reason on hover; the chosen one
    // tells which encoder capture uses instead.
    const verdicts = [
      { encoder: "h264_nvenc", available: false, reason: "Cannot load libcuda.so.1" },
      { encoder: "libx264", available: true, reason: "" },
    ];
    expect(encoderOptions(["h264_nvenc", "libx264"], "h264_nvenc", "libx264", verdicts)).toEqual([
      { value: "auto", label: "Auto (libx264)" },
      { value: "h264_nvenc", label: "h264_nvenc — unavailable (using libx264)", title: "Cannot load libcuda.so.1" },
      { value: "libx264", label: "libx264" },
    ]);
    expect(encoderOptions(["h264_nvenc", "libx264"], "libx264", "libx264", verdicts)[1]).toEqual({
      value: "h264_nvenc",
      label: "h264_nvenc — unavailable",
      title: "Cannot load libcuda.so.1",
    });
    expect(resolutionOptions(1080, null).map((o) => o.label)).toEqual(["Native (1080p)", "Up to 720p", "Up to 480p"]);
    expect(resolutionOptions(1080, 1440).map((o) => o.label)).toEqual([
      "Native (1080p)",
      "Up to 1440p",
      "Up to 720p",
      "Up to 480p",
    ]);
    expect(resolutionOptions(null, null)).toHaveLength(6);
    expect(fpsOptions(75).map((o) => o.label)).toEqual([
      "24 fps",
      "30 fps",
      "48 fps",
      "60 fps",
      "75 fps",
      "90 fps",
      "120 fps",
    ]);
  });
});
