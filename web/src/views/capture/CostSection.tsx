// What capturing costs: the buffer's size and place, memory, processor load and recording size.

import type { Ref } from "react";
import type { EngineStatus } from "../../api/types";
import { formatBytes } from "../../lib/format";
import type { BufferPlacement, CaptureEstimate } from "../../capture/estimate";

export function CostSection({
  estimate,
  placement,
  status,
  perScreen,
  asLine,
  sectionRef,
}: {
  estimate: CaptureEstimate;
  placement: BufferPlacement | null;
  status: EngineStatus;
  /** Whether several screens are captured, each costing this. */
  perScreen: boolean;
  /** Shown as a line under the deck rather than in the rail. */
  asLine: boolean;
  sectionRef?: Ref<HTMLElement>;
}) {
  const capturing = status.capturing;
  const place = capturing && status.bufferStorage ? status.bufferStorage : (placement?.where ?? "disk");
  const liveBytes = capturing && typeof status.bufferBytes === "number" ? status.bufferBytes : null;
  const inMemory = place === "memory";
  const memory = estimate.memoryBytes + (inMemory ? (liveBytes ?? estimate.bufferBytes) : 0);
  return (
    <section ref={sectionRef} className={`rail-section cost${asLine ? " cost-line" : ""}`} aria-label="What it costs">
      <h3>What it costs{perScreen ? " per screen" : ""}</h3>
      <dl>
        <div
          title={`${formatBytes(estimate.bufferBytesLow)} for a still screen, ${formatBytes(estimate.bufferBytesHigh)} for a fast game`}
        >
          <dt>{inMemory ? "Buffer in memory" : "Buffer on disk"}</dt>
          <dd>{liveBytes !== null ? `${formatBytes(liveBytes)} now` : `~${formatBytes(estimate.bufferBytes)}`}</dd>
        </div>
        <div
          title={
            inMemory
              ? "While capturing, including the buffer held in memory"
              : "While capturing, whatever the buffer length"
          }
        >
          <dt>Memory</dt>
          <dd>~{formatBytes(memory)}</dd>
        </div>
        <div title={estimate.hardware ? undefined : "Software encoding: expect a hit in games"}>
          <dt>Processor</dt>
          <dd className={estimate.hardware ? undefined : "warn-text"}>{estimate.load}</dd>
        </div>
        <div title={`${(estimate.bitsPerSecond / 1_000_000).toFixed(1)} Mbit/s`}>
          <dt>Recording</dt>
          <dd>~{formatBytes(estimate.hourBytes)}/h</dd>
        </div>
      </dl>
    </section>
  );
}
