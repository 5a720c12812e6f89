// The Library panel: the folder of the clip library.

import { useId } from "react";
import type { Settings } from "../../../api/types";
import { FieldRow, PathField } from "../../../kit/controls";
import { openDialog } from "../../../platform";
import { Panel, type Attempt, type Patch } from "./Panel";

export function LibraryPanel({ draft, patch, attempt }: { draft: Settings; patch: Patch; attempt: Attempt }) {
  const id = useId();
  return (
    <Panel title="Library">
      <FieldRow label="Library folder" hint="Clips, recordings, imports and thumbnails are kept here." htmlFor={id}>
        <PathField id={id} value={draft.libraryDir} onChange={(e) => patch({ libraryDir: e.target.value })} />
        <button
          type="button"
          className="btn btn-secondary"
          onClick={async () => {
            const chosen = await attempt(() =>
              openDialog({
                title: "Choose the library folder",
                directory: true,
                multiple: false,
                defaultPath: draft.libraryDir,
              }),
            );
            if (typeof chosen === "string") patch({ libraryDir: chosen });
          }}
        >
          Browse…
        </button>
      </FieldRow>
    </Panel>
  );
}
