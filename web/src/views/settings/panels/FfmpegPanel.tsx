// The FFmpeg panel: the executable to use and what was found of it.

import { useId, useState } from "react";
import type { EncoderVerdict, Settings, ToolsStatus } from "../../../api/types";
import { H264 } from "../../../capture/options";
import { FieldRow, PathField, Spinner } from "../../../kit/controls";
import { Icon } from "../../../kit/Icon";
import { platformGuess } from "../../../lib/format";
import { openDialog } from "../../../platform";
import { Panel, type Attempt, type Patch } from "./Panel";

const INPUT_KINDS = /grab|avfoundation|kmsgrab|lavfi/;

export function FfmpegPanel({
  draft,
  patch,
  locked,
  tools,
  verdicts,
  refreshTools,
  attempt,
}: {
  draft: Settings;
  patch: Patch;
  locked: boolean;
  tools: ToolsStatus | null;
  verdicts: EncoderVerdict[];
  refreshTools: () => Promise<unknown>;
  attempt: Attempt;
}) {
  const [detecting, setDetecting] = useState(false);
  const id = useId();
  const browse = async () => {
    const windows = platformGuess() === "windows";
    const chosen = await attempt(() =>
      openDialog({
        title: "Choose the FFmpeg executable",
        multiple: false,
        directory: false,
        filters: windows ? [{ name: "FFmpeg", extensions: ["exe"] }] : undefined,
        // The executable set now, else the one found on the PATH, selected in its folder.
        defaultPath: draft.ffmpegPath || tools?.ffmpeg || undefined,
      }),
    );
    if (typeof chosen === "string") patch({ ffmpegPath: chosen });
  };
  const h264 = (tools?.encoders ?? []).filter((e) => H264.test(e));
  const inputs = (tools?.inputs ?? []).filter((i) => INPUT_KINDS.test(i));
  return (
    <Panel title="FFmpeg">
      <FieldRow label="FFmpeg executable" hint="Leave empty to use ffmpeg next to the app or on PATH." htmlFor={id}>
        <PathField
          id={id}
          placeholder="Auto-detect"
          disabled={locked}
          value={draft.ffmpegPath ?? ""}
          onChange={(e) => patch({ ffmpegPath: e.target.value.trim() === "" ? null : e.target.value })}
        />
        <button type="button" className="btn btn-secondary" disabled={locked} onClick={() => void browse()}>
          Browse…
        </button>
      </FieldRow>
      <div className="tool-report">
        <span className={`pill${tools?.ffmpeg ? " ok" : tools ? " bad" : ""}`}>
          {!tools ? "Detecting…" : tools.ffmpeg ? "FFmpeg found" : "FFmpeg not found"}
        </span>
        <button
          type="button"
          className="btn btn-secondary btn-small"
          disabled={detecting}
          onClick={async () => {
            setDetecting(true);
            await attempt(() => refreshTools());
            setDetecting(false);
          }}
        >
          {detecting ? <Spinner label="Detecting" size={12} /> : <Icon name="refresh" />}
          Detect again
        </button>
      </div>
      {tools?.ffmpeg ? (
        <dl className="tool-facts">
          <dt>Version</dt>
          <dd>{tools.version || "unknown"}</dd>
          <dt>ffmpeg</dt>
          <dd className="path">{tools.ffmpeg}</dd>
          <dt>ffprobe</dt>
          <dd className="path">{tools.ffprobe || "not found — library probing and trim need it"}</dd>
          <dt>H.264 encoders</dt>
          <dd>
            {h264.length
              ? h264.map((e) => {
                  const failed = verdicts.find((v) => v.encoder === e && !v.available);
                  return failed ? (
                    <span
                      key={e}
                      className="tag tag-unavailable"
                      title={failed.reason || "It failed a test encode here."}
                    >
                      {e} · unavailable
                    </span>
                  ) : (
                    <span key={e} className="tag">
                      {e}
                    </span>
                  );
                })
              : "none"}
          </dd>
          <dt>Capture inputs</dt>
          <dd>
            {tools.inputs.length === 0 || inputs.length === 0
              ? "none"
              : inputs.map((i) => (
                  <span key={i} className="tag">
                    {i}
                  </span>
                ))}
          </dd>
        </dl>
      ) : null}
    </Panel>
  );
}
