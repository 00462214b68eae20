// Writing text to the system clipboard through the web view. The copy may come
// after an awaited answer, so it relies on script access to the clipboard,
// which the window shell grants; a browser without it refuses the write.
export async function writeClipboard(text: string): Promise<void> {
  if (typeof navigator === 'undefined' || !navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
    throw new Error('Clipboard not available');
  }
  await navigator.clipboard.writeText(text);
}
