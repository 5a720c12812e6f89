// The Kivo section of a build that names its account server.
import { screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, expect, it, vi } from "vitest";
import type { Settings } from "../../../api/types";
import { resetAccountStore } from "../../../share/account";
import { sampleAccountStatus, sampleSettings } from "../../../test/fixtures";
import { renderSettings, settingsShell } from "../testShell";

vi.mock("../../../share/config", () => ({ ACCOUNT_SERVER: "https://kivo.example" }));

beforeEach(() => resetAccountStore());

it("adding the server of the build asks nothing", async () => {
  const bridge = settingsShell({ settings: sampleSettings({ targets: [] }) })
    .answer("kivo_status", sampleAccountStatus())
    .answer("target_has_secret", false);
  renderSettings();
  await userEvent.click(await screen.findByRole("button", { name: "Add Kivo server" }));
  expect(await screen.findByText("Kivo server added")).toBeInTheDocument();
  expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  const targets = (bridge.callsOf("update_settings").at(-1)!.args!.settings as Settings).targets;
  expect(targets).toEqual([{ kind: "fennoWick", id: "kivo", label: "Kivo", baseUrl: "https://kivo.example" }]);
  expect(
    await within(screen.getByRole("region", { name: "Kivo" })).findByText("Not signed in", { selector: ".kivo-line" }),
  ).toBeInTheDocument();
});
