// Placeholder until this section is built.
export function CombinationsTab() {
  return null;
}
