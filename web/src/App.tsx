import { AppProvider } from "./app/AppProvider";
import { ContextMenuHost } from "./kit/ContextMenu";

export function App() {
  return (
    <AppProvider>
      <ContextMenuHost />
      <main className="app">
        <h1>Kivo</h1>
      </main>
    </AppProvider>
  );
}
