import type { ReactNode } from "react";

/** A key as it is shown on the keyboard. */
export function Kbd({ children }: { children: ReactNode }) {
  return <kbd className="keycap">{children}</kbd>;
}
