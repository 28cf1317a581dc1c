// How a line of feedback reads: its colour and its icon.
export type Tone = "info" | "success" | "warning" | "error";

