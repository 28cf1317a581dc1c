// The combination chooser as the views' tests draw it: an empty selection
// that nothing edits, with whatever props a test changes.
import type { ComponentProps } from "react";
import type { FleetStatus } from "../lib/protocol";
import { ModelChooser } from "../ui/environment/combinations/ModelChooser";

export function chooserOf(fleet: FleetStatus, props: Partial<ComponentProps<typeof ModelChooser>> = {}) {
  return (
    <ModelChooser
      fleet={fleet}
      draft={{ selection: [], changes: {} }}
      setDraft={() => {}}
      name=""
      setName={() => {}}
      target={{ kind: "new" }}
      active={null}
      edited={null}
      busy={false}
      onSave={() => {}}
      onCancel={() => {}}
      onDone={() => {}}
      {...props}
    />
  );
}
