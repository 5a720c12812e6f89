// The Capture view's layout: roomy or not, and the height the picker tiles may take so that the
// deck stays in the window.

import { useElementHeight, useMediaQuery, useWindowHeight } from "../../kit/hooks";

export const ROOMY_QUERY = "(min-width: 1500px) and (min-height: 940px)";
export const SHORT_QUERY = "(max-height: 800px)";
/** What the window keeps beside the picker tiles: the frame, the stage's own parts and the deck. */
export const TILE_ROOM = 418;
/** The gap under the warnings list. */
const WARNINGS_GAP = 16;
/** The gap above the cost line under the deck. */
const COST_GAP = 12;

export function useCaptureLayout(zuradiOpen: boolean, hasWarnings: boolean) {
  const roomy = useMediaQuery(ROOMY_QUERY) && !zuradiOpen;
  const short = useMediaQuery(SHORT_QUERY);
  const windowHeight = useWindowHeight();
  const [warningsHeight, warningsRef] = useElementHeight<HTMLUListElement>();
  // Warnings above the stage take their height from the tiles, so the deck stays in the window.
  const warningsRoom = hasWarnings && warningsHeight > 0 ? warningsHeight + WARNINGS_GAP : 0;
  // Outside the roomy layout the cost block stands as a line under the deck (the rail has no room
  // for it beside Sound, Video and the last clip); its height comes from the tiles as well.
  const costInMain = !roomy && !zuradiOpen;
  const [costHeight, costRef] = useElementHeight<HTMLElement>();
  const costRoom = costInMain && costHeight > 0 ? costHeight + COST_GAP : 0;
  const tileHeight = Math.max(120, windowHeight - TILE_ROOM - warningsRoom - costRoom);
  return { roomy, short, warningsRef, warningsRoom, costInMain, costRef, tileHeight };
}
