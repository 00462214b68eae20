// What the production bundle has in place of ./preview: it runs only inside the
// window shell, so it carries no sample data, and a call made without the
// shell's bridge object is refused.
export function previewAnswer(_name: string, _args: Record<string, unknown>): unknown {
  throw new Error('Not running inside the Korvel window');
}

/** No placeholder image outside preview builds. */
export const previewThumbnailUrl = '';
