// Which of FFmpeg's H.264 encoders work on this computer, asked once per FFmpeg and encoder list.

import { useEffect, useState } from "react";
import { api } from "../api/api";
import type { EncoderVerdict, ToolsStatus } from "../api/types";

const NONE: EncoderVerdict[] = [];

/**
 * The encoder verdicts for `tools` (empty until they come). Asking runs the test encodes not run
 * yet (one short FFmpeg run per untested encoder, side by side), so a view that does not need them
 * at once passes `ask` off until capture has chosen its encoder: meanwhile it gets the verdicts
 * known already (those of earlier captures), which run nothing, asked again whenever `ask` changes.
 */
export function useEncoderVerdicts(tools: ToolsStatus | null, ask = true): EncoderVerdict[] {
  const [verdicts, setVerdicts] = useState<{ key: string; list: EncoderVerdict[] }>({ key: "", list: NONE });
  const key = tools?.ffmpeg ? `${tools.ffmpeg}\n${tools.encoders.join(",")}` : "";
  useEffect(() => {
    if (!key) return;
    let gone = false;
    api.encoderStatus(!ask).then(
      (list) => {
        if (!gone && Array.isArray(list)) setVerdicts({ key, list });
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [key, ask]);
  return verdicts.key === key ? verdicts.list : NONE;
}
