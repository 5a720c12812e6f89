// The Capture view: start and stop capture, save the last moments, Zuradi, recording, what to
// record, lengths, sound and video settings, costs and the last saved clip.

import { lazy, Suspense, useMemo, useState } from "react";
import type { LibraryItem } from "../../api/types";
import { useApp } from "../../app/AppProvider";
import { useUiPreference } from "../../app/prefs";
import { ExportDialog } from "../../clips/ExportDialog";
import { Spinner } from "../../kit/controls";
import { useAlive, useElementHeight, useSameList, useStableCallback } from "../../kit/hooks";
import { CaptureWarnings } from "./CaptureWarnings";
import { CapturePicker } from "./CapturePicker";
import { CostSection } from "./CostSection";
import { Deck } from "./Deck";
import { derive } from "./derive";
import { bufferPlacement, captureEstimate, plannedEncoder, useBufferRoom } from "../../capture/estimate";
import { ClipSavedDialog, LastSavedPanel } from "./LastSaved";
import { autoCaptureSupported, triggerDescription } from "../../capture/sound";
import { AutoStartSection } from "../../capture/AutoStartSection";
import { autoCaptureLine, SoundSection } from "./SoundControls";
import { StatusHeader } from "./StatusHeader";
import type { ZuradiProps, ZuradiSlot } from "./types";
import { useCaptureActions } from "./useCaptureActions";
import { useCaptureDevices } from "./useCaptureDevices";
import { useCaptureLayout } from "./useCaptureLayout";
import { useCaptureSetters } from "./useCaptureSetters";
import { useClipSavedDialog, useSavedDialogPreferences } from "./useClipSavedDialog";
import { useCombinedOutput } from "./useCombinedOutput";
import { useEncoderVerdicts } from "../../capture/useEncoderVerdicts";
import { useZuradiOpening } from "./useZuradiOpening";
import { NO_ENCODERS, VideoSection } from "./VideoSection";
import "./capture.css";

// Zuradi is a script of its own, loaded when first opened.
const Zuradi = lazy(() => import("./Zuradi").then((m) => ({ default: m.Zuradi })));

function LazyZuradi(p: ZuradiProps) {
  return (
    <Suspense fallback={<Spinner label="Loading Zuradi" />}>
      <Zuradi {...p} />
    </Suspense>
  );
}

export function CaptureView({
  reviewRequest,
  openLibrary,
  openSettings,
  zuradi = (p) => <LazyZuradi {...p} />,
}: {
  reviewRequest: number;
  openLibrary: () => void;
  openSettings: () => void;
  zuradi?: ZuradiSlot;
}) {
  const app = useApp();
  const { settings, appSettings, tools, status, statusAt, warnings, dismissWarning, lastSaved, saveSettings, toast } =
    app;
  // Tested in full once capture runs (by then the encoder choice has run the test encodes it
  // needed); before, only what earlier captures learned, which runs no test.
  const verdicts = useEncoderVerdicts(tools, status.capturing);
  const [preview, setPreview] = useUiPreference("preview", "1");
  const savedDialogPrefs = useSavedDialogPreferences();
  const [clipChoice, setClipChoice] = useState<number | null>(null);
  const [exportItem, setExportItem] = useState<LibraryItem | null>(null);
  const alive = useAlive();
  const capturing = status.capturing;

  const { displays, devices, support, listDisplays } = useCaptureDevices(alive, toast);
  const derived = useMemo(
    () => derive(settings, status, displays, clipChoice),
    [settings, status, displays, clipChoice],
  );
  const { bufferSeconds, clipSeconds, bufferedSeconds } = derived;
  // Kept by identity while the same screens are chosen, so a status event leaves the tiles alone.
  const selectedScreens = useSameList(derived.selectedScreens);

  const zuradiOpening = useZuradiOpening({ reviewRequest, status, bufferedSeconds, alive, toast });
  useCombinedOutput(settings, capturing, saveSettings);
  const wantSavedDialog = savedDialogPrefs.askName || savedDialogPrefs.offerActions;
  const [savedDialog, closeSavedDialog] = useClipSavedDialog(lastSaved, wantSavedDialog, zuradiOpening.openRef);

  const setters = useCaptureSetters({
    app,
    settings,
    capturing,
    derived,
    selectedScreens,
    displays,
    clipChoice,
    setClipChoice,
  });
  const actions = useCaptureActions({
    app,
    capturing,
    recording: status.recording,
    clipSeconds,
    screensToSave: derived.screensToSave,
    alive,
  });
  const setStills = useStableCallback((on: boolean) => setPreview(on ? "1" : "0"));
  const toSettings = useStableCallback(() => openSettings());

  // ---- shown values ----------------------------------------------------------------------------

  const layout = useCaptureLayout(zuradiOpening.open, warnings.length > 0);
  const [deckHeight, deckRef] = useElementHeight<HTMLElement>();
  const { roomy, costInMain } = layout;
  // Before capture the encoder is the one the test encodes run so far point to, when they tell.
  const encoder =
    status.encoder ?? (settings && tools ? plannedEncoder(settings.encoder, tools.encoders, verdicts) : null);
  const estimate = settings ? captureEstimate(settings, derived.estimateDisplay, encoder) : null;
  const room = useBufferRoom(settings ? `${settings.bufferSeconds}/${settings.bufferStorage}` : "");
  const placement = estimate
    ? bufferPlacement(settings?.bufferStorage, estimate.bufferBytes, estimate.bufferBytesHigh, room)
    : null;
  const supported = autoCaptureSupported(support);
  const auto = settings && supported ? settings.autoCapture : null;
  const description = triggerDescription(settings?.autoCapture, support);
  const autoLine = autoCaptureLine(status, settings?.autoCapture, description);

  // ---- parts -----------------------------------------------------------------------------------

  const cost =
    settings && estimate && !layout.short ? (
      <CostSection
        estimate={estimate}
        placement={placement}
        status={status}
        perScreen={selectedScreens.length > 1}
        asLine={costInMain}
        sectionRef={costInMain ? layout.costRef : undefined}
      />
    ) : null;

  const panel = (
    <LastSavedPanel
      askName={savedDialogPrefs.askName}
      setAskName={savedDialogPrefs.setAskName}
      offerActions={savedDialogPrefs.offerActions}
      setOfferActions={savedDialogPrefs.setOfferActions}
      openLibrary={openLibrary}
    />
  );

  const zuradiProps: ZuradiProps = {
    clipSeconds,
    kept: capturing ? null : zuradiOpening.kept,
    screens: !capturing && zuradiOpening.kept ? null : derived.screensToSave,
    refresh: zuradiOpening.refresh,
    close: zuradiOpening.close,
    closeAndOpenLibrary: () => {
      zuradiOpening.close();
      openLibrary();
    },
  };

  return (
    <div
      className={`capture-view ${derived.viewState}${roomy ? " roomy" : ""}${warnings.length > 0 ? " with-warnings" : ""}`}
      data-state={derived.viewState}
      style={{ ["--warnings-room" as string]: `${layout.warningsRoom}px` }}
    >
      <h1 className="visually-hidden">Capture</h1>
      {warnings.length > 0 ? (
        <CaptureWarnings warnings={warnings} dismiss={dismissWarning} listRef={layout.warningsRef} />
      ) : null}
      <div className="capture-main" style={{ ["--deck-height" as string]: `${deckHeight}px` }}>
        <section className="stage" style={{ ["--tile-height" as string]: `${layout.tileHeight}px` }}>
          {zuradiOpening.open ? (
            <div key={zuradiOpening.instance} className="zuradi-slot">
              {zuradi(zuradiProps)}
            </div>
          ) : (
            <>
              <StatusHeader
                derived={derived}
                status={status}
                statusAt={statusAt}
                screenCount={selectedScreens.length}
                chooseSource={setters.chooseSource}
              />
              <div className="stage-picker">
                <CapturePicker
                  settings={settings}
                  capturedWindow={derived.capturedWindow}
                  source={derived.source}
                  displays={displays}
                  selectedScreens={selectedScreens}
                  several={derived.severalSupported}
                  capturing={capturing}
                  preview={preview}
                  tileHeight={layout.tileHeight}
                  setStills={setStills}
                  pickScreen={setters.pickScreen}
                  toggleScreen={setters.toggleScreen}
                  listDisplays={listDisplays}
                  chooseWindow={setters.chooseWindow}
                  setArea={setters.setArea}
                />
              </div>
            </>
          )}
        </section>
        <Deck
          bufferSeconds={bufferSeconds}
          bufferedSeconds={bufferedSeconds}
          clipSeconds={clipSeconds}
          capturing={capturing}
          recording={status.recording}
          loaded={!!settings}
          lengthWarning={placement?.warning ?? null}
          pickClip={setters.pickClip}
          pickBuffer={setters.pickBuffer}
          // A recording being saved (stopped here, from the tray or with the hotkey) holds the deck.
          busy={actions.busy ?? (status.saving ? "recording" : null)}
          toggleCapture={actions.toggleCapture}
          saveClip={actions.saveClip}
          toggleRecording={actions.toggleRecording}
          zuradi={{
            open: zuradiOpening.open,
            available: zuradiOpening.available,
            kept: !!zuradiOpening.kept,
            toggle: zuradiOpening.toggle,
          }}
          screenCount={selectedScreens.length}
          hotkeys={appSettings?.hotkeys}
          onHotkey={setters.onHotkey}
          autoLine={autoLine}
          sectionRef={deckRef}
        />
        {costInMain ? cost : null}
        {roomy ? (
          <div className="capture-below">
            {cost}
            {panel}
          </div>
        ) : null}
      </div>
      <aside className="capture-rail" aria-label="Capture settings">
        {settings ? (
          <SoundSection
            settings={settings}
            onSet={setters.setKeys}
            devices={devices}
            locked={capturing}
            auto={auto}
            saveAuto={settings.autoCapture ? setters.saveAuto : undefined}
          />
        ) : null}
        {settings && settings.autoCapture && supported && support ? (
          <AutoStartSection
            auto={settings.autoCapture}
            support={support}
            saveAuto={setters.saveAuto}
            openSettings={toSettings}
          />
        ) : null}
        <VideoSection
          settings={settings}
          capturing={capturing}
          displayHeight={derived.estimateDisplay?.height ?? null}
          encoders={tools?.encoders ?? NO_ENCODERS}
          verdicts={verdicts}
          running={status.encoder}
          where={placement?.where ?? null}
          setKeys={setters.setKeys}
        />
        {!roomy ? (
          <>
            {costInMain ? null : cost}
            {panel}
          </>
        ) : null}
      </aside>
      {savedDialog ? (
        <ClipSavedDialog
          item={savedDialog}
          askName={savedDialogPrefs.askName}
          offerActions={savedDialogPrefs.offerActions}
          onExport={setExportItem}
          onClose={closeSavedDialog}
        />
      ) : null}
      {exportItem ? <ExportDialog item={exportItem} onClose={() => setExportItem(null)} /> : null}
    </div>
  );
}
