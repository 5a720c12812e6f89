// Types shared by the Capture view and Zuradi.

import type { ReactNode } from "react";
import type { ReviewSnapshot } from "../../api/types";
import type { ScreenToSave } from "./derive";

/** What Zuradi is given by the view. */
export interface ZuradiProps {
  /** The default selection length in seconds. */
  clipSeconds: number;
  /** The snapshot kept when capture stopped; only while capture is stopped. */
  kept: ReviewSnapshot | null;
  /** The screens that can be saved one by one, with their crop in the combined video. */
  screens: ScreenToSave[] | null;
  refresh: () => void;
  close: () => void;
  closeAndOpenLibrary: () => void;
}

export type ZuradiSlot = (props: ZuradiProps) => ReactNode;
