import { FileText } from "lucide-react";
import { useLayoutEffect, useRef } from "react";
import { activityHeadline } from "../../../state/setup/setupCenter";
import { useApp, useAppState } from "../../context";

// Within this distance of the end the log keeps following new lines.
const FOLLOW_PX = 140;

// What the running setup action is doing, and the setup log.
export function ActivityPanel() {
  const app = useApp();
  const actionState = useAppState((state) => state.setup.actionState);
  const progress = useAppState((state) => state.setup.setupProgress);
  const log = useAppState((state) => state.setup.setupLog);
  const logPath = useAppState((state) => state.setup.setupLogPath);
  const project = useAppState((state) => state.activeProject);
  const list = useRef<HTMLOListElement>(null);
  const following = useRef(true);
  useLayoutEffect(() => {
    const element = list.current;
    if (element && following.current) element.scrollTop = element.scrollHeight;
  }, [log]);
  if (actionState === "idle" && log.length === 0) return null;
  const headline = activityHeadline(actionState, progress, log);
  return (
    <section className="panel activity-panel" aria-label="Live activity">
      <div className="panel-head">
        <h3>Live activity</h3>
        {logPath && project && (
          <button type="button" className="button button-small" onClick={() => void app.reveal(project.path, "logs")}>
            <FileText size={12} />
            Open full log
          </button>
        )}
      </div>
      {headline && (
        <div className="activity-headline">
          <strong>{headline.title}</strong>
          <span>{headline.detail}</span>
        </div>
      )}
      {log.length === 0 ? (
        <div className="activity-empty muted">
          <p>Actions and progress appear here.</p>
          <p>Choose the recommended action above.</p>
        </div>
      ) : (
        <ol
          className="activity-log"
          ref={list}
          onScroll={(event) => {
            const element = event.currentTarget;
            following.current = element.scrollHeight - element.scrollTop - element.clientHeight <= FOLLOW_PX;
          }}
        >
          {log.map((line, index) => (
            <li key={index} className={`tone-${line.tone}`}>
              <time>{line.time}</time>
              <span>{line.message}</span>
            </li>
          ))}
        </ol>
      )}
      {logPath && <p className="activity-path muted">{logPath}</p>}
    </section>
  );
}
