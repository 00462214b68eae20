// Session storage of the web view; lives as long as the web view, so whatever
// is kept here comes back unset after the application restarts.
export const BETA_DISMISSED_KEY = 'korvel-beta-dismissed';
export const UPDATE_DISMISSED_KEY = 'korvel-update-dismissed';

export function readSession(key: string): string | null {
  try {
    return window.sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeSession(key: string, value: string): void {
  try {
    window.sessionStorage.setItem(key, value);
  } catch {
    // Not remembered: the notice comes back on the next load.
  }
}
