// The Video panel: frame rate, resolution cap, quality and encoder.

import { useId } from "react";
import type { EncoderVerdict, Settings } from "../../../api/types";
import { captureEstimate, plannedEncoder } from "../../../capture/estimate";
import { encoderOptions, fpsOptions } from "../../../capture/options";
import { FieldRow, Segmented } from "../../../kit/controls";
import { Icon } from "../../../kit/Icon";
import { formatBytes } from "../../../lib/format";
import { Panel, type Patch } from "./Panel";

const RESOLUTIONS = [2160, 1440, 1080, 900, 720, 480];

export function VideoPanel({
  draft,
  patch,
  locked,
  encoders,
  verdicts,
  running,
}: {
  draft: Settings;
  patch: Patch;
  locked: boolean;
  encoders: string[];
  verdicts: EncoderVerdict[];
  running: string | null;
}) {
  const ids = { fps: useId(), res: useId(), enc: useId() };
  // The processor line names what capture will use, once the test encodes have told it.
  const estimate = captureEstimate(draft, null, running ?? plannedEncoder(draft.encoder, encoders, verdicts));
  return (
    <Panel title="Video">
      <FieldRow label="Frame rate" htmlFor={ids.fps}>
        <select
          id={ids.fps}
          disabled={locked}
          value={String(draft.fps)}
          onChange={(e) => patch({ fps: Number(e.target.value) })}
        >
          {fpsOptions(draft.fps).map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </FieldRow>
      <FieldRow label="Resolution cap" hint="Downscale larger displays to this height." htmlFor={ids.res}>
        <select
          id={ids.res}
          disabled={locked}
          value={draft.maxHeight === null ? "" : String(draft.maxHeight)}
          onChange={(e) => patch({ maxHeight: e.target.value === "" ? null : Number(e.target.value) })}
        >
          <option value="">Native</option>
          {[
            ...RESOLUTIONS,
            ...(draft.maxHeight !== null && !RESOLUTIONS.includes(draft.maxHeight) ? [draft.maxHeight] : []),
          ].map((h) => (
            <option key={h} value={String(h)}>
              {h}p
            </option>
          ))}
        </select>
      </FieldRow>
      <FieldRow
        label="Quality"
        hint={`Higher quality makes larger files. These settings: about ${(estimate.bitsPerSecond / 1_000_000).toFixed(1)} Mbit/s, ${formatBytes(
          estimate.hourBytes,
        )} per hour of recording. ${estimate.load}.`}
      >
        <Segmented
          label="Quality"
          disabled={locked}
          value={draft.quality}
          onChange={(quality) => patch({ quality })}
          options={[
            { value: "low", label: "Low" },
            { value: "medium", label: "Medium" },
            { value: "high", label: "High" },
          ]}
        />
      </FieldRow>
      <FieldRow label="Encoder" hint="Auto picks a working hardware encoder, else libx264." htmlFor={ids.enc}>
        <select
          id={ids.enc}
          disabled={locked}
          value={draft.encoder}
          onChange={(e) => patch({ encoder: e.target.value })}
        >
          {encoderOptions(encoders, draft.encoder, running, verdicts).map((o) => (
            <option key={o.value} value={o.value} title={o.title}>
              {o.label}
            </option>
          ))}
        </select>
      </FieldRow>
      <EncoderNote setting={draft.encoder} running={running} verdicts={verdicts} />
    </Panel>
  );
}

/** Says why the chosen encoder cannot work here, and which encoder capture uses now. */
function EncoderNote({
  setting,
  running,
  verdicts,
}: {
  setting: string;
  running: string | null;
  verdicts: EncoderVerdict[];
}) {
  const failed = verdicts.find((v) => v.encoder === setting && !v.available);
  if (!failed && !running) return null;
  return (
    <p className={failed ? "warning" : "muted"} role={failed ? "note" : undefined}>
      {failed ? (
        <>
          <Icon name="warning" /> {setting} is not available here: {failed.reason || "it failed a test encode"}.{" "}
        </>
      ) : null}
      {running ? `In use now: ${running}.` : failed ? "Capture will use another encoder." : null}
    </p>
  );
}
