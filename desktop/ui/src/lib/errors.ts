// Failures reach the page as Error objects (the core client) or as plain texts
// (the shell rejects with a string). Views only ever show the text.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}

export function toError(error: unknown): Error {
  return error instanceof Error ? error : new Error(errorText(error));
}

// A failure whose text mentions a cancellation is the user's own doing and is
// never shown.
export function isCancellation(text: string): boolean {
  return text.toLowerCase().includes("cancelled");
}
