import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { themeStore } from "./app/theme";
import { hasShell, installDispatch, installDragRegions } from "./platform";
import "./styles.css";

// The shell may send events as soon as the page asks for them: the dispatcher goes in first.
installDispatch();
installDragRegions();
themeStore.apply(themeStore.stored(), false);

function mount() {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

// In the development server outside the shell, a scripted shell stands in. The product build drops
// this branch (and the fake with it).
if (import.meta.env.DEV && !hasShell()) {
  import("./platform/dev").then((m) => m.installDevShell()).finally(mount);
} else {
  mount();
}
