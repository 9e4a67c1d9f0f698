// The page's constants, fixed when the page is built (vite.config.ts fills
// them from app.config.json and the build's settings).

export interface PageConfig {
  productName: string;
  version: string;
  identifier: string;
  backendUrl: string;
  publishableKey: string;
  siteUrl: string;
  fontStylesheet: string;
  appleAuthorize: string;
  appleClientId: string;
}

declare const __HL_PAGE_CONFIG__: PageConfig;

export const PAGE: PageConfig = __HL_PAGE_CONFIG__;
