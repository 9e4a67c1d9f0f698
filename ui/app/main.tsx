// Start of the page: the error reporter, the start guard and the stored theme
// come first, then the first render.

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../styles/index.css";
import { startTheme } from "../styles/themeStore";
import { AppRoot } from "./AppRoot";
import { installErrorReporter } from "./errorReporter";
import { installStartGuard } from "./guard";
import { RootErrorBoundary } from "./RootErrorBoundary";

installErrorReporter();
installStartGuard();
startTheme();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <RootErrorBoundary>
      <AppRoot />
    </RootErrorBoundary>
  </StrictMode>,
);
