import { CornerDownLeft } from "lucide-react";
import { useMemo, useState } from "react";
import { filterEntries, paletteEntries } from "../../state/dialogs/palette";
import { useApp } from "../context";
import { DialogFrame } from "./DialogFrame";

export function CommandPalette() {
  const app = useApp();
  const [search, setSearch] = useState("");
  const entries = useMemo(() => filterEntries(paletteEntries(), search), [search]);
  return (
    <DialogFrame
      title="Commands"
      description="Jump directly to a screen or action."
      onClose={() => app.openOverlay("palette", false)}
      className="palette"
    >
      <input
        className="field"
        aria-label="Search commands"
        placeholder="Search commands"
        autoFocus
        value={search}
        onChange={(event) => setSearch(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && entries[0]) {
            event.preventDefault();
            app.runPaletteAction(entries[0].action);
          }
        }}
      />
      {entries.length === 0 ? (
        <p className="dialog-note">No matching command</p>
      ) : (
        <ul className="palette-list" aria-label="Commands">
          {entries.map((entry, index) => (
            <li key={entry.action}>
              <button type="button" className="row-button palette-entry" onClick={() => app.runPaletteAction(entry.action)}>
                <span>{entry.name}</span>
                {index === 0 && (
                  <kbd>
                    <CornerDownLeft size={12} /> Return
                  </kbd>
                )}
              </button>
            </li>
          ))}
        </ul>
      )}
    </DialogFrame>
  );
}
