import { useCallback, useRef, useState } from "react";
import { api } from "../api/api";
import { onExportProgress, useEventSubscription } from "../api/events";
import type { LibraryItem } from "../api/types";
import { useApp } from "../app/AppProvider";
import { formatBytes } from "../lib/format";
import { byteTarget, fits } from "./copySizes";

/** Copies a clip to the clipboard as it is, or shrunk under a limit (one shrink at a time per user). */
export function useCopyAtSize() {
  const { attempt, toast } = useApp();
  const [shrink, setShrink] = useState<{ id: string; fraction: number } | null>(null);
  const running = useRef(false);

  useEventSubscription(onExportProgress, (p) => {
    setShrink((s) => (s && p && p.id === s.id ? { ...s, fraction: p.fraction } : s));
  });

  const copyFile = useCallback(
    async (item: LibraryItem, limit: number | null) => {
      if (limit === null || fits(item.sizeBytes, limit)) {
        const done = await attempt(() => api.clipboardCopyFile(item.path).then(() => true));
        if (done)
          toast(
            "success",
            limit === null
              ? "Copied to the clipboard — paste it into a chat or folder"
              : `Copied — already fits (${formatBytes(item.sizeBytes)})`,
          );
        return;
      }
      if (running.current) {
        toast("info", "Another copy is still being made.");
        return;
      }
      running.current = true;
      setShrink({ id: item.id, fraction: 0 });
      const result = await attempt(async () => {
        const exported = await api.libraryExport(item.id, byteTarget(limit), null);
        await api.clipboardCopyFile(exported.path);
        return exported;
      });
      running.current = false;
      setShrink(null);
      if (result) toast("success", `Copied at ${formatBytes(result.sizeBytes)} — paste it into Discord`);
    },
    [attempt, toast],
  );

  const progressFor = useCallback((id: string) => (shrink && shrink.id === id ? shrink.fraction : null), [shrink]);

  return { copyFile, progressFor };
}
