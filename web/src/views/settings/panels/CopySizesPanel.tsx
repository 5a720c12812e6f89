// The Copy sizes panel: the sizes the Copy menus offer, stored at once.

import { useUiPreference } from "../../../app/prefs";
import { DEFAULT_COPY_SIZES, MAX_COPY_SIZES, readCopySizes, type CopySize } from "../../../clips/copySizes";
import { Icon } from "../../../kit/Icon";
import { NumberField } from "../../../kit/NumberField";
import { Panel } from "./Panel";

export function CopySizesPanel() {
  const [text, setText] = useUiPreference("copySizes", "");
  const list = readCopySizes(text === "" ? null : text);
  const write = (next: CopySize[]) => setText(JSON.stringify(next));
  const isDefault = JSON.stringify(list) === JSON.stringify(DEFAULT_COPY_SIZES);
  return (
    <Panel title="Copy sizes">
      <p className="muted">
        The choices under “Copy sized for” and in Export. Copying at a size shrinks the clip until it fits; a clip that
        already fits is copied as it is.
      </p>
      {list.length === 0 ? <p className="muted">No sizes: the Copy menus only offer the original file.</p> : null}
      <div className="copy-sizes">
        {list.map((s, i) => (
          <div key={i} className="copy-size-row">
            <input
              type="text"
              placeholder="Name"
              aria-label="Name"
              maxLength={40}
              value={s.name}
              onChange={(e) => write(list.map((x, j) => (j === i ? { ...x, name: e.target.value } : x)))}
            />
            <NumberField
              id={`copy-size-${i}`}
              label={`Size of ${s.name.trim() || "this size"}`}
              value={s.mb}
              min={1}
              max={100000}
              unit="MB"
              onChange={(mb) => write(list.map((x, j) => (j === i ? { ...x, mb } : x)))}
            />
            <button
              type="button"
              className="btn btn-ghost btn-small"
              aria-label={`Remove ${s.name.trim() || "this size"}`}
              onClick={() => write(list.filter((_, j) => j !== i))}
            >
              <Icon name="close" />
            </button>
          </div>
        ))}
      </div>
      <div className="settings-buttons">
        <button
          type="button"
          className="btn btn-secondary btn-small"
          disabled={list.length >= MAX_COPY_SIZES}
          onClick={() => write([...list, { name: "", mb: 25 }])}
        >
          <Icon name="plus" />
          Add a size
        </button>
        {!isDefault ? (
          <button
            type="button"
            className="btn btn-ghost btn-small"
            onClick={() => write(DEFAULT_COPY_SIZES.map((s) => ({ ...s })))}
          >
            Restore the defaults
          </button>
        ) : null}
      </div>
    </Panel>
  );
}
