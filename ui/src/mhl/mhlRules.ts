// The pure rules of the MHL verification view: the options sent with a run and
// the value texts of its report.
export interface MhlOptions {
  chainOnly: boolean;
  verifyAllGenerations: boolean;
  generation: number | null;
}

/**
 * The generation to verify: a whole number of at least 1 typed into the field
 * (blanks around it allowed); anything else, an empty field included, means
 * none (the latest generation).
 */
export function parseGeneration(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const n = Number(trimmed);
  return Number.isSafeInteger(n) && n >= 1 ? n : null;
}

export function buildOptions(chainOnly: boolean, verifyAllGenerations: boolean, generationText: string): MhlOptions {
  return { chainOnly, verifyAllGenerations, generation: parseGeneration(generationText) };
}

/** "< 0.01s" for nothing or almost nothing, two decimals below a second, else one. */
export function secondsText(seconds: number | null | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0.01) return '< 0.01s';
  return seconds < 1 ? `${seconds.toFixed(2)}s` : `${seconds.toFixed(1)}s`;
}

export const PREVIEW_FOLDER = '/Volumes/RAID_SHUTTLE_01';
export const PREVIEW_MANIFEST = '/Volumes/RAID_SHUTTLE_01/ascmhl/0001_Demo_2026-03-28_120000Z.mhl';
