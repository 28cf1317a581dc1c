// Placeholder until this section is built.
export function ModelLibrary() {
  return null;
}
