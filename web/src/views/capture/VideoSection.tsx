// The rail's video settings: resolution, frame rate, quality, encoder and where the buffer is kept.

import { memo } from "react";
import type { EncoderVerdict, Settings } from "../../api/types";
import { encoderOptions, fpsOptions, resolutionOptions } from "../../capture/options";
import { RailSelect } from "../../capture/AutoStartSection";

export const NO_ENCODERS: string[] = [];

/** The rail's video settings. */
export const VideoSection = memo(function VideoSection({
  settings,
  capturing,
  displayHeight,
  encoders,
  verdicts,
  running,
  where,
  setKeys,
}: {
  settings: Settings | null;
  capturing: boolean;
  displayHeight: number | null;
  encoders: string[];
  verdicts: EncoderVerdict[];
  running: string | null;
  where: string | null;
  setKeys: (patch: Partial<Settings>) => void;
}) {
  const videoLocked = !settings || capturing;
  return (
    <section className="rail-section" aria-label="Video">
      <h3>Video</h3>
      <RailSelect
        label="Resolution"
        value={settings?.maxHeight ? String(settings.maxHeight) : ""}
        disabled={videoLocked}
        options={resolutionOptions(displayHeight, settings?.maxHeight ?? null)}
        onChange={(v) => setKeys({ maxHeight: v ? Number(v) : null })}
      />
      <RailSelect
        label="Frame rate"
        value={String(settings?.fps ?? 60)}
        disabled={videoLocked}
        options={fpsOptions(settings?.fps ?? 60)}
        onChange={(v) => setKeys({ fps: Number(v) })}
      />
      <RailSelect
        label="Quality"
        value={settings?.quality ?? "medium"}
        disabled={videoLocked}
        options={[
          { value: "low", label: "Low · smaller files" },
          { value: "medium", label: "Medium" },
          { value: "high", label: "High · larger files" },
        ]}
        onChange={(v) => setKeys({ quality: v as Settings["quality"] })}
      />
      <RailSelect
        label="Encoder"
        value={settings?.encoder ?? "auto"}
        disabled={videoLocked}
        options={encoderOptions(encoders, settings?.encoder ?? "auto", running, verdicts)}
        onChange={(v) => setKeys({ encoder: v })}
      />
      {settings && "bufferStorage" in settings ? (
        <RailSelect
          label="Buffer kept"
          value={settings.bufferStorage}
          disabled={capturing}
          title="In memory: nothing is written to the drive until you save. On disk: memory stays flat."
          options={[
            { value: "auto", label: `Auto (${where === "memory" ? "in memory" : "on disk"})` },
            { value: "memory", label: "In memory" },
            { value: "disk", label: "On disk" },
          ]}
          onChange={(v) => setKeys({ bufferStorage: v as Settings["bufferStorage"] })}
        />
      ) : null}
    </section>
  );
});
