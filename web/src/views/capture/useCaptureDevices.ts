// What the Capture view asks when it is shown: the displays, the sound devices and what can start
// capture by itself.

import { useCallback, useEffect, useState } from "react";
import { api } from "../../api/api";
import { errorMessage } from "../../api/command";
import type { AudioDevices, AutoCaptureSupport, DisplayInfo } from "../../api/types";
import type { AppCoreValue } from "../../app/AppProvider";

export function useCaptureDevices(alive: { readonly current: boolean }, toast: AppCoreValue["toast"]) {
  const [displays, setDisplays] = useState<DisplayInfo[] | null>(null);
  const [devices, setDevices] = useState<AudioDevices | null>(null);
  const [support, setSupport] = useState<AutoCaptureSupport | null>(null);

  const listDisplays = useCallback(() => {
    api.listDisplays().then(
      (list) => alive.current && setDisplays(Array.isArray(list) ? list : []),
      (err) => {
        if (!alive.current) return;
        setDisplays([]);
        toast("error", errorMessage(err));
      },
    );
  }, [alive, toast]);

  useEffect(() => {
    listDisplays();
    api.listAudioDevices().then(
      (devs) => alive.current && setDevices(devs),
      () => alive.current && setDevices({ inputs: [], outputs: [] }),
    );
    api.autoCaptureSupport().then(
      (s) => alive.current && setSupport(s),
      () => alive.current && setSupport(null),
    );
  }, [alive, listDisplays]);

  return { displays, devices, support, listDisplays };
}
