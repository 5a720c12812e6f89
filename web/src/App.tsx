export function App() {
  return (
    <main className="app">
      <h1>Kivo</h1>
      <p>Starting…</p>
    </main>
  );
}
