/// <reference types="vite/client" />

// One Chinese script's forms of the page's texts, made by the build (vite.config.ts).
declare module "virtual:words/*" {
  const forms: Record<string, string>;
  export default forms;
}
