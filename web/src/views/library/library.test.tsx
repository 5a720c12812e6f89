import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { LibraryItem, Settings } from "../../api/types";
import { AppProvider, nextPaint } from "../../app/AppProvider";
import { Toasts } from "../../frame/Toasts";
import type { FakeBridge } from "../../platform/fake";
import { fakeShell, sampleAccountStatus, sampleAppSettings, sampleItem, sampleSettings } from "../../test/fixtures";
import { mergeItems, nextThumbnails, videoPaths } from "./library";
import { LibraryView } from "./LibraryView";

function item(n: number, over: Partial<LibraryItem> = {}): LibraryItem {
  return sampleItem({
    id: `ID${n}`,
    title: `Clip ${n}`,
    path: `/home/me/Videos/Kivo/clips/${n}.mp4`,
    thumbnail: `/t/${n}.jpg`,
    ...over,
  });
}

function shell(items: LibraryItem[], over: { ui?: Record<string, string>; settings?: Settings } = {}): FakeBridge {
  return fakeShell({ appSettings: sampleAppSettings({ ui: over.ui ?? {} }), settings: over.settings })
    .answer("library_list", items)
    .answer("library_thumbnail", (a: Record<string, unknown> | undefined) => item(0, { id: String(a?.id) }));
}

function view() {
  return render(
    <AppProvider>
      <LibraryView />
      <Toasts />
    </AppProvider>,
  );
}

const changed = (bridge: FakeBridge) => act(() => void bridge.emit("plova://event", { type: "libraryChanged" }));

describe("library rules", () => {
  it("accepts video files by extension only", () => {
    expect(videoPaths(["/a/notes.txt", "/a/B.MKV", "/a/noext", "/a.mp4/noext", "/a/x.ts", "/a/.webm"])).toEqual([
      "/a/B.MKV",
      "/a/x.ts",
      "/a/.webm",
    ]);
  });

  it("unchanged items keep their identity across reloads", () => {
    const a = item(1);
    const b = item(2);
    const prev = [a, b];
    expect(mergeItems(prev, [{ ...a }, { ...b }])).toBe(prev);
    const next = mergeItems(prev, [{ ...a }, { ...b, title: "New" }]);
    expect(next[0]).toBe(a);
    expect(next[1].title).toBe("New");
  });
});

describe("Library view", () => {
  it("header, counts, a stored unknown filter, search and empty states", async () => {
    shell([item(1), item(2, { kind: "recording" }), item(3, { kind: "import", title: "Raid night" })], {
      ui: { libraryFilter: "x" },
    });
    view();
    expect(await screen.findByText("3 items · 34 MB")).toBeInTheDocument();
    expect(screen.getByRole("radio", { name: "All 3" })).toHaveAttribute("aria-checked", "true");
    expect(screen.getByRole("radio", { name: "Recordings 1" })).toBeInTheDocument();
    await userEvent.type(screen.getByRole("searchbox", { name: "Search titles" }), "  RAID ");
    expect(screen.getAllByRole("button", { name: /^Open / }).map((b) => b.getAttribute("aria-label"))).toEqual([
      "Open Raid night",
    ]);
    await userEvent.click(screen.getByRole("radio", { name: "Clips 1" }));
    expect(screen.getByText("Nothing matches")).toBeInTheDocument();
  });

  it("one item reads singular; none shows the empty state with the hotkey", async () => {
    const bridge = shell([item(1)]);
    view();
    expect(await screen.findByText(/^1 item · /)).toBeInTheDocument();
    bridge.answer("library_list", []);
    changed(bridge);
    expect(await screen.findByText("No clips yet")).toBeInTheDocument();
    expect(screen.getByText("0 items · 0 B")).toBeInTheDocument();
    expect(await screen.findByText("Alt+Shift+F9")).toBeInTheDocument(); // the preferences come after the first frame
  });

  it("asks thumbnails side by side, two per processor, list order on screen, once per visit", async () => {
    const cores = vi.spyOn(navigator, "hardwareConcurrency", "get").mockReturnValue(1);
    try {
      let list = [
        item(1, { thumbnail: null }),
        item(2),
        item(3, { thumbnail: null }),
        item(4, { thumbnail: null }),
        item(5, { thumbnail: null }),
      ];
      const bridge = shell(list).answer("library_list", () => list);
      bridge.hold("library_thumbnail");
      view();
      await waitFor(() => expect(bridge.pending("library_thumbnail")).toHaveLength(2));
      expect(bridge.pending("library_thumbnail").map((c) => c.args?.id)).toEqual(["ID1", "ID3"]);
      // A success (the library changes, the list reloads) frees its slot for the next item.
      const first = bridge.pending("library_thumbnail")[0];
      list = list.map((it) => (it.id === "ID1" ? { ...it, thumbnail: "/t/ID1.jpg" } : it));
      changed(bridge);
      await act(async () => first.resolve(list[0]));
      await waitFor(() => expect(bridge.pending("library_thumbnail").map((c) => c.args?.id)).toEqual(["ID3", "ID4"]));
      // Failures are silent, free their slot for the next reload and are not asked again.
      await act(async () => bridge.pending("library_thumbnail")[0].reject("ffmpeg failed"));
      list = list.map((it) => (it.id === "ID4" ? { ...it, thumbnail: "/t/ID4.jpg" } : it));
      changed(bridge);
      await act(async () => bridge.pending("library_thumbnail")[0].resolve(list[3]));
      await waitFor(() => expect(bridge.pending("library_thumbnail").map((c) => c.args?.id)).toEqual(["ID5"]));
      await act(async () => bridge.pending("library_thumbnail")[0].reject("ffmpeg failed"));
      changed(bridge);
      await waitFor(() => expect(bridge.callsOf("library_list").length).toBeGreaterThanOrEqual(4));
      expect(bridge.callsOf("library_thumbnail").map((c) => c.args?.id)).toEqual(["ID1", "ID3", "ID4", "ID5"]);
      expect(screen.queryByRole("alert")).toBeNull();
    } finally {
      cores.mockRestore();
    }
  });

  it("asks the thumbnails of the cards on screen first, following the scroll", async () => {
    // 40 cards in 4 columns of 214 px rows; the view shows four rows at a time.
    const cores = vi.spyOn(navigator, "hardwareConcurrency", "get").mockReturnValue(1);
    try {
      let list = Array.from({ length: 40 }, (_, i) => item(i + 1, { thumbnail: null }));
      const bridge = shell(list).answer("library_list", () => list);
      bridge.hold("library_thumbnail");
      const { container } = view();
      await waitFor(() => expect(bridge.pending("library_thumbnail").map((c) => c.args?.id)).toEqual(["ID1", "ID2"]));
      const scroller = container.querySelector<HTMLElement>(".library-scroll")!;
      scroller.scrollTop = 1340; // rows 7 to 10 in view: cards 25 to 40
      fireEvent.scroll(scroller);
      await waitFor(() => expect(screen.getByRole("button", { name: "Open Clip 40" })).toBeInTheDocument());
      for (const [done, next] of [
        ["ID1", ["ID2", "ID25"]],
        ["ID2", ["ID25", "ID26"]],
      ] as const) {
        list = list.map((it) => (it.id === done ? { ...it, thumbnail: `/t/${done}.jpg` } : it));
        changed(bridge);
        await act(async () => bridge.pending("library_thumbnail")[0].resolve(list.find((it) => it.id === done)));
        await waitFor(() => expect(bridge.pending("library_thumbnail").map((c) => c.args?.id)).toEqual(next));
      }
    } finally {
      cores.mockRestore();
    }
  });

  it("picks thumbnails on screen first, then the rest, each group in list order", () => {
    const list = [
      item(1, { thumbnail: null }),
      item(2),
      item(3, { thumbnail: null }),
      item(4, { thumbnail: null }),
      item(5, { thumbnail: null }),
    ];
    const cases: [string[], string[], number, string[]][] = [
      // requested, on screen, count, picked
      [[], [], 2, ["ID1", "ID3"]],
      [[], ["ID4", "ID5"], 3, ["ID4", "ID5", "ID1"]],
      [["ID4"], ["ID2", "ID4", "ID5"], 2, ["ID5", "ID1"]],
      [[], ["ID5"], 0, []],
      [["ID1", "ID3", "ID4", "ID5"], [], 8, []],
    ];
    for (const [requested, shown, count, picked] of cases)
      expect(nextThumbnails(list, new Set(requested), new Set(shown), count).map((it) => it.id)).toEqual(picked);
  });

  it("only the answer to the newest list call counts", async () => {
    const bridge = shell([]);
    bridge.hold("library_list");
    view();
    await waitFor(() => expect(bridge.pending("library_list")).toHaveLength(1));
    changed(bridge);
    await waitFor(() => expect(bridge.pending("library_list")).toHaveLength(2));
    const [older, newer] = bridge.pending("library_list");
    await act(async () => newer.resolve([item(1), item(2)]));
    await act(async () => older.resolve([item(9)]));
    expect(screen.getByText(/^2 items/)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Open Clip 9" })).toBeNull();
  });

  it("drops: refuses non-videos, imports the rest one by one past a failure", async () => {
    const bridge = shell([item(1)], { ui: { libraryFilter: "clip" } }).answer(
      "library_import",
      (a: Record<string, unknown> | undefined) => {
        const path = String(a?.path);
        if (path.includes("bad")) throw { code: "io", message: "Could not copy bad.mp4." };
        const n = path.includes("one") ? 5 : 6;
        return item(n, { kind: "import", title: path.includes("one") ? "one" : "two" });
      },
    );
    view();
    await screen.findByText(/^1 item/);
    await act(() => nextPaint()); // the preferences are taken after the first frame
    act(() => void bridge.emit("kivo://drag-drop", { type: "enter", paths: ["/x/notes.txt"] }));
    expect(screen.getByText("Drop videos to import")).toBeInTheDocument();
    act(() => void bridge.emit("kivo://drag-drop", { type: "drop", paths: ["/x/notes.txt"] }));
    expect(screen.queryByText("Drop videos to import")).toBeNull();
    expect(await screen.findByText("Drop video files (mp4, mov, mkv, webm…) to import them.")).toBeInTheDocument();
    expect(bridge.callsOf("library_import")).toHaveLength(0);

    bridge.answer("library_list", [
      item(6, { kind: "import", title: "two" }),
      item(5, { kind: "import", title: "one" }),
      item(1),
    ]);
    act(
      () =>
        void bridge.emit("kivo://drag-drop", {
          type: "drop",
          paths: ["/x/one.MKV", "/x/bad.mp4", "/x/two.webm", "/x/readme"],
        }),
    );
    expect(await screen.findByText("Imported 2 videos")).toBeInTheDocument();
    expect(screen.getByText("Could not copy bad.mp4.")).toBeInTheDocument();
    expect(bridge.callsOf("library_import").map((c) => c.args?.path)).toEqual([
      "/x/one.MKV",
      "/x/bad.mp4",
      "/x/two.webm",
    ]);
    changed(bridge);
    // The filter went back to all and the last import is open.
    expect(await screen.findByRole("radio", { name: "All 3" })).toHaveAttribute("aria-checked", "true");
    expect(await screen.findByRole("complementary", { name: "Details" })).toHaveTextContent("two");
    expect(screen.getByRole("button", { name: "Import" })).toBeEnabled();
  });

  it("Import opens where the last import came from, and the Videos folder the first time", async () => {
    const bridge = shell([item(1)])
      .answer("plugin:dialog|open", ["/media/games/raid.mkv", "/media/games/boss.mp4"])
      .answer("library_import", (a: Record<string, unknown> | undefined) =>
        item(7, { kind: "import", title: String(a?.path) }),
      );
    view();
    await screen.findByText(/^1 item/);
    await userEvent.click(screen.getByRole("button", { name: "Import" }));
    expect(await screen.findByText("Imported 2 videos")).toBeInTheDocument();
    // No folder known: the shell picks the Videos folder (never the program's working folder).
    expect(bridge.callsOf("plugin:dialog|open")[0].args).toEqual({
      options: {
        title: "Import videos",
        multiple: true,
        directory: false,
        filters: [{ name: "Video", extensions: expect.any(Array) }],
      },
    });
    await userEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(bridge.callsOf("plugin:dialog|open")).toHaveLength(2));
    expect(bridge.callsOf("plugin:dialog|open")[1].args?.options).toMatchObject({ defaultPath: "/media/games" });
    await waitFor(() =>
      expect(bridge.callsOf("update_app_settings").at(-1)?.args).toMatchObject({
        settings: { ui: { importFolder: "/media/games" } },
      }),
    );
  });

  it("renames from a card trimmed, and deletes after asking", async () => {
    const bridge = shell([item(1), item(2)])
      .answer("library_rename", (a: Record<string, unknown> | undefined) => item(1, { title: String(a?.title) }))
      .answer("library_delete", null);
    view();
    await userEvent.click(await screen.findByRole("button", { name: "Rename Clip 1" }));
    const field = screen.getByRole("textbox", { name: "New title for Clip 1" });
    await userEvent.clear(field);
    await userEvent.type(field, "  Best  {Enter}");
    expect(bridge.callsOf("library_rename").map((c) => c.args)).toEqual([{ id: "ID1", title: "Best" }]);
    expect(await screen.findByRole("button", { name: "Open Best" })).toBeInTheDocument();
    // Unchanged or blank titles send nothing.
    await userEvent.click(screen.getByRole("button", { name: "Rename Clip 2" }));
    await userEvent.type(screen.getByRole("textbox", { name: "New title for Clip 2" }), "{Enter}");
    expect(bridge.callsOf("library_rename")).toHaveLength(1);

    await userEvent.click(screen.getByRole("button", { name: "Open Clip 2" }));
    expect(screen.getByRole("complementary", { name: "Details" })).toBeInTheDocument();
    fireEvent.keyDown(screen.getByRole("button", { name: "Open Clip 2" }), { key: "Delete" });
    const dialog = screen.getByRole("dialog", { name: "Move to trash?" });
    expect(dialog).toHaveTextContent(
      "Clip 2 will be moved to the system trash (11 MB). You can restore it from there.",
    );
    await userEvent.click(within(dialog).getByRole("button", { name: "Move to trash" }));
    expect(bridge.callsOf("library_delete").map((c) => c.args)).toEqual([{ id: "ID2" }]);
    expect(screen.queryByRole("complementary", { name: "Details" })).toBeNull();
  });

  it("arrow keys move between cards by columns", async () => {
    shell(Array.from({ length: 12 }, (_, i) => item(i + 1)));
    view();
    const first = await screen.findByRole("button", { name: "Open Clip 1" });
    first.focus();
    // The test grid is 1000 px wide: four columns.
    fireEvent.keyDown(first, { key: "ArrowDown" });
    expect(screen.getByRole("button", { name: "Open Clip 5" })).toHaveFocus();
    fireEvent.keyDown(document.activeElement!, { key: "ArrowRight" });
    expect(screen.getByRole("button", { name: "Open Clip 6" })).toHaveFocus();
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    expect(screen.getByRole("button", { name: "Open Clip 2" })).toHaveFocus();
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    expect(screen.getByRole("button", { name: "Open Clip 1" })).toHaveFocus();
    fireEvent.keyDown(document.activeElement!, { key: "ArrowLeft" });
    expect(screen.getByRole("button", { name: "Open Clip 1" })).toHaveFocus();
  });
});

describe("Library layout", () => {
  it("the columns follow the grid's width when the detail panel opens and closes", async () => {
    // The grid is 980 px wide, 484 px beside the detail panel.
    const width = vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockImplementation(function (
      this: HTMLElement,
    ) {
      if (!this.classList.contains("library-scroll")) return 0;
      return document.querySelector(".library-detail") ? 484 : 980;
    });
    try {
      shell(Array.from({ length: 12 }, (_, i) => item(i + 1)));
      view();
      const first = await screen.findByRole("button", { name: "Open Clip 1" });
      first.focus();
      fireEvent.keyDown(first, { key: "ArrowDown" });
      expect(screen.getByRole("button", { name: "Open Clip 5" })).toHaveFocus();
      await userEvent.click(screen.getByRole("button", { name: "Open Clip 5" }));
      expect(screen.getByRole("complementary", { name: "Details" })).toBeInTheDocument();
      // Two columns now: down from Clip 5 is Clip 7.
      const fifth = screen.getByRole("button", { name: "Open Clip 5" });
      fifth.focus();
      fireEvent.keyDown(fifth, { key: "ArrowDown" });
      expect(screen.getByRole("button", { name: "Open Clip 7" })).toHaveFocus();
      await userEvent.click(screen.getByRole("button", { name: "Close details" }));
      const seventh = screen.getByRole("button", { name: "Open Clip 7" });
      seventh.focus();
      fireEvent.keyDown(seventh, { key: "ArrowUp" });
      expect(screen.getByRole("button", { name: "Open Clip 3" })).toHaveFocus();
    } finally {
      width.mockRestore();
    }
  });

  it("a card's line keeps the kind, size and views whole, with the whole line as its tooltip", async () => {
    shell([item(1, { sizeBytes: 168_000, createdAt: "2024-05-01T12:00:00Z" })]);
    view();
    await screen.findByRole("button", { name: "Open Clip 1" });
    const meta = document.querySelector(".card-meta")!;
    expect(meta).toHaveTextContent(/^Clip · .+ · 164 KB$/);
    expect(meta.getAttribute("title")).toBe(meta.textContent);
    // Only the date may give way.
    expect(meta.querySelector(".card-meta-size")).toHaveTextContent("· 164 KB");
    expect(meta.querySelector(".card-meta-date")?.textContent).not.toContain("KB");
  });
});

describe("Library detail panel", () => {
  it("trims: set in and out, the minimum length, saving selects the new clip", async () => {
    const bridge = shell([item(1, { durationSeconds: 10 })]).answer(
      "library_trim",
      item(7, { title: "Clip 1 (trim)", durationSeconds: 62 }),
    );
    view();
    await userEvent.click(await screen.findByRole("button", { name: "Open Clip 1" }));
    await userEvent.click(screen.getByRole("button", { name: "Trim" }));
    const video = document.querySelector("video")!;
    const at = (t: number) => {
      Object.defineProperty(video, "currentTime", { configurable: true, writable: true, value: t });
      fireEvent.timeUpdate(video);
    };
    const save = screen.getByRole("button", { name: "Save as new clip" });
    at(5);
    await userEvent.click(screen.getByRole("button", { name: /Set out/ }));
    at(9);
    await userEvent.click(screen.getByRole("button", { name: /Set in/ }));
    // start = min(9, 5 − 0.2)
    at(3);
    fireEvent.keyDown(window, { key: "i" });
    at(3.1);
    fireEvent.keyDown(window, { key: "O" });
    expect(save).toBeEnabled(); // out pushed to start + 0.2
    bridge.answer("library_list", [item(7, { title: "Clip 1 (trim)" }), item(1, { durationSeconds: 10 })]);
    await userEvent.click(screen.getByRole("switch", { name: "Frame-accurate (re-encode)" }));
    await userEvent.click(save);
    const args = bridge.callsOf("library_trim")[0].args!;
    expect(args.start).toBeCloseTo(3);
    expect(args.end).toBeCloseTo(3.2);
    expect(args.precise).toBe(true);
    expect(await screen.findByText("Saved trimmed clip — 1:02")).toBeInTheDocument();
    changed(bridge);
    expect(await screen.findByRole("heading", { name: "Clip 1 (trim)" })).toBeInTheDocument();
  });

  it("a player shorter than the item shortens the range; under 0.2 s Save stays disabled", async () => {
    shell([item(1, { durationSeconds: 10 })]);
    view();
    await userEvent.click(await screen.findByRole("button", { name: "Open Clip 1" }));
    await userEvent.click(screen.getByRole("button", { name: "Trim" }));
    const video = document.querySelector("video")!;
    Object.defineProperty(video, "duration", { configurable: true, value: 0.1 });
    fireEvent.loadedMetadata(video);
    expect(screen.getByRole("button", { name: "Save as new clip" })).toBeDisabled();
  });

  it("shared links: S3 links have no remove button; removing a Kivo link asks first", async () => {
    const settings = sampleSettings({
      targets: [
        { kind: "fennoWick", id: "kivo", label: "Kivo", baseUrl: "http://127.0.0.1:9" },
        {
          kind: "s3",
          id: "s3-a",
          label: "My bucket",
          endpoint: "e",
          region: "auto",
          bucket: "b",
          accessKey: "k",
          publicBaseUrl: "p",
          prefix: "clips",
          pathStyle: false,
        },
      ],
    });
    const uploads = [
      { target: "s3-a", url: "https://cdn.example/a.mp4", uploadedAt: "2024-05-01T12:00:00Z" },
      { target: "kivo", url: "https://kivo.example/c/1", uploadedAt: "2024-05-01T12:00:00Z", remoteId: "r1" },
      { target: "gone", url: "https://old.example/x", uploadedAt: "2024-05-01T12:00:00Z" },
    ];
    const bridge = shell([item(1, { uploads })], { settings })
      .answer("kivo_status", sampleAccountStatus())
      .answer("kivo_remove_upload", item(1));
    view();
    await userEvent.click(await screen.findByRole("button", { name: "Open Clip 1" }));
    const links = screen.getByRole("heading", { name: "Shared links" }).parentElement!;
    expect(links).toHaveTextContent("My bucket ·");
    expect(links).toHaveTextContent("gone ·");
    expect(
      within(links)
        .getAllByRole("button", { name: /Remove from Kivo|Forget this link/ })
        .map((b) => b.textContent),
    ).toEqual(["Remove from Kivo", "Forget this link"]);
    await userEvent.click(within(links).getByRole("button", { name: "Remove from Kivo" }));
    const dialog = screen.getByRole("dialog", { name: "Remove from Kivo?" });
    await userEvent.click(within(dialog).getByRole("button", { name: "Remove" }));
    expect(bridge.callsOf("kivo_remove_upload")[0].args).toEqual({ id: "ID1", url: "https://kivo.example/c/1" });
    expect(await screen.findByText("Removed from Kivo")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("an unplayable file shows the warning and disables Trim", async () => {
    shell([item(1)]);
    view();
    await userEvent.click(await screen.findByRole("button", { name: "Open Clip 1" }));
    fireEvent.error(document.querySelector("video")!);
    expect(screen.getByRole("alert")).toHaveTextContent("This file cannot be played here.");
    expect(screen.getByRole("button", { name: "Trim" })).toBeDisabled();
    expect(screen.getByText("1920×1080")).toBeInTheDocument();
  });

  it("the details give a clip's length in the card's form: m:ss under an hour, h:mm:ss from one", async () => {
    for (const [seconds, shown] of [
      [30, "0:30"],
      [3599, "59:59"],
      [3725, "1:02:05"],
    ] as const) {
      const { unmount } = (shell([item(1, { durationSeconds: seconds })]), view());
      await userEvent.click(await screen.findByRole("button", { name: "Open Clip 1" }));
      expect(document.querySelector(".card-duration")).toHaveTextContent(shown);
      const fact = screen.getByText("Duration").nextElementSibling;
      expect(fact).toHaveTextContent(new RegExp(`^${shown}$`));
      unmount();
    }
  });
});
