// Placeholder until this section is built.
export function SetupCenter() {
  return null;
}
