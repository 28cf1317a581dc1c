export function SettingsPage() {
  return (
    <div className="page">
      <header className="page-head">
        <h1>Settings</h1>
        <p>Defaults for new runs, appearance, and project files.</p>
      </header>
    </div>
  );
}
