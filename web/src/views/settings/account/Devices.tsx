// The devices of the account, this one first or marked, each other one with its remove button.

import { useCallback, useEffect, useState, type ReactNode } from "react";
import { api } from "../../../api/api";
import type { DeviceList } from "../../../api/types";
import { Confirm } from "../../../kit/Confirm";
import { FieldRow, Spinner } from "../../../kit/controls";
import { Icon } from "../../../kit/Icon";
import { formatDate } from "../../../lib/format";
import { shortKey } from "./keys";
import { useConfirmAction } from "../../../kit/useConfirmAction";

export function Devices({ targetId, at }: { targetId: string; at: number }) {
  const confirmed = useConfirmAction();
  const [list, setList] = useState<DeviceList | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [asking, setAsking] = useState<{ id: string; short: string } | null>(null);
  const load = useCallback(() => {
    api.kivoDevices(targetId).then(setList, () => setList(null));
  }, [targetId]);
  useEffect(load, [load, at]);
  if (!list) return null;
  const devices = list.devices ?? [];
  const isThis = (d: { current: boolean; publicKey: string }) => d.current || d.publicKey === list.thisDevice;
  const rows: ReactNode[] = [];
  if (!devices.some(isThis)) {
    rows.push(
      <li key="this" className="device">
        <Icon name="monitor" />
        <div>
          <div>This device</div>
          <div className="muted">{shortKey(list.thisDevice)}</div>
        </div>
      </li>,
    );
  }
  for (const d of devices) {
    const mine = isThis(d);
    const short = shortKey(d.publicKey);
    const when = d.lastSeenAt
      ? `Last used ${formatDate(d.lastSeenAt)}`
      : d.createdAt
        ? `Added ${formatDate(d.createdAt)}`
        : "";
    const ip = d.lastIp ? d.lastIp.replace(/^::ffff:/, "") : "";
    const sub = [mine ? short : "", when, ip].filter(Boolean).join(" · ");
    rows.push(
      <li key={d.id} className="device">
        <Icon name="monitor" />
        <div>
          <div>{mine ? "This device" : `Device ${short}`}</div>
          <div className="muted">{sub}</div>
        </div>
        {mine ? null : (
          <button
            type="button"
            className="btn btn-ghost btn-small danger"
            title="Remove device"
            aria-label={`Remove device ${short}`}
            disabled={removing !== null}
            onClick={() => setAsking({ id: d.id, short })}
          >
            {removing === d.id ? <Spinner label="Removing" size={12} /> : <Icon name="trash" />}
          </button>
        )}
      </li>,
    );
  }
  return (
    <FieldRow label="Devices">
      <ul className="devices" aria-label="Devices">
        {rows}
      </ul>
      {asking ? (
        <Confirm
          title="Remove this device?"
          confirm="Remove"
          danger
          onClose={() => setAsking(null)}
          onConfirm={() => {
            const { id } = asking;
            return confirmed({
              close: () => setAsking(null),
              busy: (on) => setRemoving(on ? id : null),
              work: () => api.kivoRemoveDevice(targetId, id),
              refresh: load,
              done: "Device removed",
            });
          }}
        >
          <strong>Device {asking.short}</strong> can no longer upload or change clips on this account. It cannot be
          added back.
        </Confirm>
      ) : null}
    </FieldRow>
  );
}
