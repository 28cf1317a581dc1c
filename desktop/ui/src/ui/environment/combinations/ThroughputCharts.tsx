import { ChevronLeft, ChevronRight, FileText } from "lucide-react";
import { useRef, useState } from "react";
import { useApp } from "../../context";
import { axisTicks, chartPeak, columnHeight, sectionSubtitle, type ChartSection } from "../../../state/calibration/calibrationPanel";

// The measured throughput, one slide per section in a track that scrolls
// sideways; scrolling by hand settles on the nearest whole slide.
// `reportFolder`: the calibration's own folder, whose report page the head
// links; none when the core names none.
export function ThroughputCharts({ sections, reportFolder = null }: { sections: ChartSection[]; reportFolder?: string | null }) {
  const app = useApp();
  const track = useRef<HTMLDivElement>(null);
  const [current, setCurrent] = useState(0);
  const peak = chartPeak(sections);
  const ticks = axisTicks(peak);
  const shown = Math.min(current, sections.length - 1);

  const show = (index: number) => {
    const next = Math.max(0, Math.min(sections.length - 1, index));
    setCurrent(next);
    const element = track.current;
    if (element && typeof element.scrollTo === "function") element.scrollTo({ left: next * element.clientWidth, behavior: "smooth" });
  };

  return (
    <section className="throughput" aria-label="Measured throughput">
      <header className="throughput-head">
        <h3>Measured throughput</h3>
        {reportFolder && (
          <button
            type="button"
            className="button button-small throughput-report"
            title={`${reportFolder}/report.html`}
            onClick={() => void app.reveal(reportFolder, "report")}
          >
            <FileText size={12} />
            Show report
          </button>
        )}
        {sections.length > 1 && (
          <div className="throughput-pager">
            <button type="button" className="icon-button" aria-label="Previous measurement" disabled={shown === 0} onClick={() => show(shown - 1)}>
              <ChevronLeft size={14} />
            </button>
            <span>
              {shown + 1} / {sections.length}
            </span>
            <button
              type="button"
              className="icon-button"
              aria-label="Next measurement"
              disabled={shown === sections.length - 1}
              onClick={() => show(shown + 1)}
            >
              <ChevronRight size={14} />
            </button>
          </div>
        )}
      </header>
      <div
        className="throughput-track"
        ref={track}
        onScroll={(event) => {
          const element = event.currentTarget;
          if (element.clientWidth > 0) setCurrent(Math.round(element.scrollLeft / element.clientWidth));
        }}
      >
        {sections.map((section) => (
          <figure key={section.name} className="throughput-slide" aria-label={section.name}>
            <figcaption>
              <strong>{section.name}</strong>
              <span className="muted">{sectionSubtitle(section)}</span>
            </figcaption>
            <div className="throughput-plot">
              <div className="throughput-axis" role="img" aria-label={`Requests per second, 0 to ${ticks[0].label}`}>
                <span className="throughput-axis-title">req/s</span>
                {ticks.map((tick) => (
                  <span key={tick.percent} className="throughput-tick" style={{ bottom: `${tick.percent}%` }}>
                    {tick.label}
                  </span>
                ))}
              </div>
              <div className="throughput-columns">
                <div className="throughput-grid" aria-hidden="true">
                  {ticks.map((tick) => (
                    <span key={tick.percent} style={{ bottom: `${tick.percent}%` }} />
                  ))}
                </div>
                {section.rows.map((row) => (
                  <div key={row.concurrency} className="throughput-column" data-concurrency={row.concurrency} data-rps={row.requestsPerSecond}>
                    <span className="throughput-value">{row.requestsPerSecond.toFixed(2)}</span>
                    <div className="throughput-bar-track">
                      <div className="throughput-bar" style={{ height: `${columnHeight(row.requestsPerSecond, peak)}%` }} />
                    </div>
                    <span className="throughput-label">C={row.concurrency}</span>
                  </div>
                ))}
              </div>
            </div>
            <p className="muted throughput-caption">Normalized requests per second; higher is better only while requests stay valid.</p>
          </figure>
        ))}
      </div>
      {sections.length > 1 && (
        <div className="throughput-dots">
          {sections.map((section, index) => (
            <button
              key={section.name}
              type="button"
              className={`throughput-dot ${index === shown ? "is-current" : ""}`}
              aria-label={`Show ${section.name}`}
              aria-current={index === shown}
              onClick={() => show(index)}
            />
          ))}
        </div>
      )}
    </section>
  );
}
