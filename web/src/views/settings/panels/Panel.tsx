// The frame of one Settings panel, and the props the panels share.

import { useId, type ReactNode } from "react";
import type { Settings } from "../../../api/types";

export type Patch = (p: Partial<Settings>) => void;
export type Attempt = <T>(work: () => Promise<T>) => Promise<T | undefined>;

export function Panel({ id, title, children }: { id?: string; title: string; children: ReactNode }) {
  const headingId = useId();
  return (
    <section id={id} className="settings-panel" aria-labelledby={headingId}>
      <h2 id={headingId}>{title}</h2>
      {children}
    </section>
  );
}
