// The Automatic capture panel, shown where this computer can start capture by itself.

import { useEffect, useState } from "react";
import { api } from "../../../api/api";
import type { AutoCapture, AutoCaptureSupport, Settings } from "../../../api/types";
import { AutoStartSection } from "../../../capture/AutoStartSection";
import { autoCaptureSupported } from "../../../capture/sound";
import { Panel, type Patch } from "./Panel";

export function AutoCapturePanel({ draft, patch }: { draft: Settings; patch: Patch }) {
  const [support, setSupport] = useState<AutoCaptureSupport | null>(null);
  useEffect(() => {
    let gone = false;
    api.autoCaptureSupport().then(
      (s) => !gone && setSupport(s),
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, []);
  if (!draft.autoCapture || !support || !autoCaptureSupported(support)) return null;
  return (
    <Panel title="Automatic capture">
      <AutoStartSection
        auto={draft.autoCapture}
        support={support}
        saveAuto={(p: Partial<AutoCapture>) => patch({ autoCapture: { ...draft.autoCapture, ...p } })}
        openSettings={() => undefined}
      />
    </Panel>
  );
}
