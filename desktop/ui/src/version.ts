// The page's own version; the desktop shell and the core carry the same number.
export const VERSION = "0.8.10";
