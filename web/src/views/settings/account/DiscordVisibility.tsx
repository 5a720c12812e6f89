// Who may show the account's clips with the Kivo bot on Discord, stored on the server at once.

import { useState } from "react";
import { api } from "../../../api/api";
import { useAppCore } from "../../../app/AppProvider";
import { FieldRow, Segmented } from "../../../kit/controls";
import { useStateFrom } from "../../../kit/hooks";
import { refreshAccountStatus } from "../../../share/account";

const VISIBILITY_HINTS: Record<string, string> = {
  any: "Anyone can show your clips with the Kivo bot, in any Discord server.",
  member_servers: "Your clips show only in Discord servers you're in (where you've used the Kivo bot).",
  private: "Only you can show your clips with the Kivo bot; they never appear to others or in server lists.",
};

export function DiscordVisibility({ targetId, value }: { targetId: string; value: string }) {
  const { attempt, toast } = useAppCore();
  const [shown, setShown] = useStateFrom([value], () => value);
  const [saving, setSaving] = useState(false);
  const choose = async (next: string) => {
    if (next === shown || saving) return;
    const before = shown;
    setShown(next);
    setSaving(true);
    const confirmed = await attempt(() => api.kivoSetDiscordVisibility(targetId, next));
    setSaving(false);
    if (confirmed !== undefined) {
      setShown(confirmed ?? next);
      toast("success", "Discord setting saved");
    } else {
      setShown(before);
    }
    void refreshAccountStatus(targetId);
  };
  return (
    <FieldRow label="Show my clips on Discord" hint={VISIBILITY_HINTS[shown]}>
      <Segmented
        label="Show my clips on Discord"
        value={shown}
        disabled={saving}
        onChange={(v) => void choose(v)}
        options={[
          { value: "any", label: "Any server" },
          { value: "member_servers", label: "Servers I'm in" },
          { value: "private", label: "Only me" },
        ]}
      />
    </FieldRow>
  );
}
