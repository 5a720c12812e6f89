// The warnings above the stage, each with its dismiss button.

import type { Ref } from "react";
import type { Warning } from "../../app/AppProvider";
import { Icon } from "../../kit/Icon";

export function CaptureWarnings({
  warnings,
  dismiss,
  listRef,
}: {
  warnings: Warning[];
  dismiss: (id: number) => void;
  listRef: Ref<HTMLUListElement>;
}) {
  return (
    <ul ref={listRef} className="capture-warnings" aria-label="Warnings">
      {warnings.map((w) => (
        <li key={w.id} role="alert" className="warning">
          <Icon name="warning" />
          <span className="grow">{w.message}</span>
          <button
            type="button"
            className="btn btn-ghost btn-small"
            aria-label="Dismiss warning"
            onClick={() => dismiss(w.id)}
          >
            <Icon name="close" />
          </button>
        </li>
      ))}
    </ul>
  );
}
