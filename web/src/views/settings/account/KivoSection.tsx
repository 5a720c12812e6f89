// The Kivo section of the Settings view: with no account server set up, the button that adds one;
// with one, its account panel. Everything here is saved at once.

import { useState } from "react";
import { useAppCore } from "../../../app/AppProvider";
import { Icon } from "../../../kit/Icon";
import { accountTarget, defaultAccountTarget, refreshAccountStatus } from "../../../share/account";
import { ACCOUNT_SERVER } from "../../../share/config";
import { AccountPanel } from "./AccountPanel";
import { AddressDialog } from "./AddressDialog";

export function KivoSection() {
  const { settings, saveSettings, attempt, toast } = useAppCore();
  const [asking, setAsking] = useState(false);
  const target = accountTarget(settings);
  if (!target) {
    return (
      <section id="kivo" className="settings-panel" aria-label="Kivo">
        <h2>Kivo</h2>
        <p className="muted">No Kivo server set up.</p>
        <button
          type="button"
          className="btn btn-primary"
          onClick={async () => {
            if (!settings) return;
            // A build that names no server asks for its address: a server without one could never connect.
            if (!ACCOUNT_SERVER) {
              setAsking(true);
              return;
            }
            const added = defaultAccountTarget();
            const saved = await attempt(() =>
              saveSettings((latest) => ({ ...latest, targets: [...latest.targets, added] })),
            );
            if (!saved) return;
            void refreshAccountStatus(accountTarget(saved)?.id ?? added.id);
            toast("success", "Kivo server added");
          }}
        >
          <Icon name="plus" />
          Add Kivo server
        </button>
        {asking ? (
          <AddressDialog target={null} onClose={() => setAsking(false)} onKeyCleared={() => undefined} />
        ) : null}
      </section>
    );
  }
  return <AccountPanel key={target.id} target={target} />;
}
