import { FolderOpen } from "lucide-react";
import { useState } from "react";
import { useApp } from "../context";
import { DialogFrame } from "./DialogFrame";

// A new folder with a git repository and a first commit, opened with its
// set-up wizard.
export function NewProjectDialog() {
  const app = useApp();
  const [parent, setParent] = useState("");
  const [name, setName] = useState("");
  const [creating, setCreating] = useState(false);
  const close = () => app.openOverlay("newProjectDialog", false);
  const create = async () => {
    setCreating(true);
    try {
      await app.createProject(parent, name);
    } finally {
      setCreating(false);
    }
  };
  return (
    <DialogFrame title="New project" description="Choose where the repository should live." onClose={creating ? null : close}>
      <label className="form-row">
        <span>Location</span>
        <span className="form-inline">
          <input className="field" placeholder="Choose a parent folder" value={parent} onChange={(event) => setParent(event.target.value)} />
          <button
            type="button"
            className="icon-button"
            aria-label="Choose parent folder"
            title="Choose parent folder"
            onClick={async () => {
              const chosen = await app.chooseParentFolder();
              if (chosen) setParent(chosen);
            }}
          >
            <FolderOpen size={15} />
          </button>
        </span>
      </label>
      <label className="form-row">
        <span>Project name</span>
        <input className="field" placeholder="patient-portal" value={name} onChange={(event) => setName(event.target.value)} />
      </label>
      <p className="dialog-note">A new folder and Git repository will be created. The first commit is added automatically.</p>
      <footer className="dialog-actions">
        <button type="button" className="button" disabled={creating} onClick={close}>
          Cancel
        </button>
        <button
          type="button"
          className="button button-primary"
          disabled={creating || parent.trim() === "" || name.trim() === ""}
          onClick={() => void create()}
        >
          Create project
        </button>
      </footer>
    </DialogFrame>
  );
}
