import type { ThemeChoice } from "./slice";

export function resolveTheme(choice: ThemeChoice, prefersLight: boolean): "dark" | "light" {
  if (choice === "system") return prefersLight ? "light" : "dark";
  return choice;
}

// Sets the resolved theme on the document and drops the inline dark colours
// that index.html carries only for the first paint.
export function applyTheme(choice: ThemeChoice, prefersLight: boolean): void {
  if (typeof document === "undefined") return;
  const theme = resolveTheme(choice, prefersLight);
  const root = document.documentElement;
  root.dataset.theme = theme;
  root.style.colorScheme = theme;
  for (const element of [root, document.body]) {
    if (!element) continue;
    element.style.removeProperty("background");
    element.style.removeProperty("background-color");
    element.style.removeProperty("color");
  }
}
