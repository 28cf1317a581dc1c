export function EnvironmentPage() {
  return (
    <div className="page">
      <header className="page-head">
        <h1>Environment</h1>
        <p>The tools Korvane drives. Installed once, then diagnosed automatically.</p>
      </header>
    </div>
  );
}
