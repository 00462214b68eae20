// A hook for the interface's browser tests: in preview mode only, the address
// parameter "korvel-test=render-error" makes the interface fail while rendering,
// so that the error screen can be checked. Inside the window shell it does nothing.
import { previewMode } from '../bridge';

export const forcedRenderError: boolean =
  previewMode &&
  typeof window !== 'undefined' &&
  new URLSearchParams(window.location.search).get('korvel-test') === 'render-error';

export function RenderErrorProbe(): never {
  throw new Error('Forced render error (preview test)');
}
