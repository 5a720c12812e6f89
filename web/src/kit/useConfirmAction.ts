// The steps every confirmed action takes (an account change, moving a clip to the trash, removing
// an upload), in one place.

import { useCallback } from "react";
import { useAppCore } from "../app/AppProvider";

export interface ConfirmedAction<T> {
  /**
   * Closes the confirmation: first, so that the dialog is gone while the work runs; or, with
   * `closeAfterWork`, once the work ended (the dialog stays, locked and busy, until then).
   */
  close: () => void;
  closeAfterWork?: boolean;
  /** Marks the control the action belongs to as busy while the work runs. */
  busy?: (on: boolean) => void;
  /** The work: its failure is the error toast of `attempt`, and nothing after it runs. */
  work: () => Promise<T>;
  /** Brings the page up to date after the work succeeded; awaited before the success toast. */
  refresh?: (result: T) => unknown;
  /** The success toast, if the action has one. */
  done?: string;
}

/**
 * Runs a confirmed action: close → work (through `attempt`) → bring the page up to date → success
 * toast (or work → close → …, with `closeAfterWork`). What it brings up to date, and whether it waits for that, is each action's own `refresh`.
 */
export function useConfirmAction(): <T>(action: ConfirmedAction<T>) => Promise<void> {
  const { attempt, toast } = useAppCore();
  return useCallback(
    async <T>(action: ConfirmedAction<T>) => {
      if (!action.closeAfterWork) action.close();
      action.busy?.(true);
      // Boxed, so that work whose answer is empty still counts as done.
      const result = await attempt(async () => ({ value: await action.work() }));
      action.busy?.(false);
      if (action.closeAfterWork) action.close();
      if (result === undefined) return;
      await action.refresh?.(result.value);
      if (action.done !== undefined) toast("success", action.done);
    },
    [attempt, toast],
  );
}
