// The model combinations' part of the page state: the chosen combination and
// whether a change of it or a save of the editor is under way.

export interface CombinationsSlice {
  combinationId: string | null;
  // A change of the chosen model combination is being applied.
  switchingCombination: boolean;
  // The combinations editor: a save in progress.
  savingCombination: boolean;
}

export function initialCombinations(): CombinationsSlice {
  return { combinationId: null, switchingCombination: false, savingCombination: false };
}
