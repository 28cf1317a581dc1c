import { X } from "lucide-react";
import type { ReactNode } from "react";

interface DialogFrameProps {
  title: string;
  description: string;
  // Closing by the "Close" button or a press on the backdrop itself; none
  // while the dialog may not be closed.
  onClose: (() => void) | null;
  className?: string;
  children: ReactNode;
}

// The frame every dialog shares: a backdrop, the dialog named by its title,
// a description line and a "Close" button.
export function DialogFrame({ title, description, onClose, className, children }: DialogFrameProps) {
  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose?.();
      }}
    >
      <section className={`dialog ${className ?? ""}`} role="dialog" aria-modal="true" aria-label={title}>
        <header className="dialog-head">
          <div>
            <h2 className="dialog-title">{title}</h2>
            <p className="dialog-description">{description}</p>
          </div>
          <button type="button" className="icon-button" aria-label="Close" disabled={!onClose} onClick={() => onClose?.()}>
            <X size={16} />
          </button>
        </header>
        {children}
      </section>
    </div>
  );
}
