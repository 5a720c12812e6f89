// The Replay buffer & recording panel: how far back, where the buffer is kept, clip and part lengths.

import { useId } from "react";
import type { Settings } from "../../../api/types";
import { bufferPlacement, captureEstimate, useBufferRoom } from "../../../capture/estimate";
import { FieldRow, Segmented } from "../../../kit/controls";
import { Icon } from "../../../kit/Icon";
import { DurationField, NumberField } from "../../../kit/NumberField";
import { formatBytes } from "../../../lib/format";
import { Panel, type Patch } from "./Panel";

export function BufferPanel({ draft, patch, locked }: { draft: Settings; patch: Patch; locked: boolean }) {
  const ids = { buffer: useId(), clip: useId(), part: useId() };
  const estimate = captureEstimate(draft, null, null);
  const room = useBufferRoom(`${draft.bufferSeconds}:${draft.bufferStorage}`);
  const place = bufferPlacement(draft.bufferStorage, estimate.bufferBytes, estimate.bufferBytesHigh, room);
  return (
    <Panel title="Replay buffer & recording">
      <FieldRow
        label="Buffer length"
        htmlFor={`${ids.buffer}-h`}
        hint={`How far back a clip can reach, as long as you like. About ${formatBytes(estimate.bufferBytes)} at these settings (up to ${formatBytes(
          estimate.bufferBytesHigh,
        )} in a fast game), kept ${place.where === "memory" ? "in memory" : "on disk"}.`}
      >
        <DurationField
          id={ids.buffer}
          value={draft.bufferSeconds}
          min={15}
          onChange={(bufferSeconds) => patch({ bufferSeconds })}
        />
      </FieldRow>
      {draft.bufferStorage ? (
        <FieldRow
          label="Keep the buffer"
          hint="In memory nothing is written to the drive until you save a clip, but the buffer's size is added to Kivo's memory use. On disk memory stays flat and the drive is written to the whole time capture is on. Auto uses memory while the buffer is small."
        >
          <Segmented
            label="Keep the buffer"
            disabled={locked}
            value={draft.bufferStorage}
            onChange={(bufferStorage) => patch({ bufferStorage })}
            options={[
              { value: "auto", label: "Auto" },
              { value: "memory", label: "In memory" },
              { value: "disk", label: "On disk" },
            ]}
          />
        </FieldRow>
      ) : null}
      {place.warning ? (
        <p className="settings-warning" role="note">
          <Icon name="warning" />
          {place.warning}
        </p>
      ) : null}
      <FieldRow
        label="Default clip length"
        hint="Used by the hotkey and tray (up to the buffer length)."
        htmlFor={ids.clip}
      >
        <NumberField
          id={ids.clip}
          label="Default clip length"
          value={draft.clipSeconds}
          min={1}
          max={Math.max(1, draft.bufferSeconds)}
          unit="s"
          onChange={(clipSeconds) => patch({ clipSeconds })}
        />
      </FieldRow>
      <FieldRow
        label="Recording part length"
        hint="Long recordings are flushed to disk in parts of this size."
        htmlFor={ids.part}
      >
        <NumberField
          id={ids.part}
          label="Recording part length"
          value={draft.recordingPartMinutes}
          min={1}
          max={1440}
          unit="min"
          onChange={(recordingPartMinutes) => patch({ recordingPartMinutes })}
        />
      </FieldRow>
    </Panel>
  );
}
