// Chimes and desktop notifications for the moments of an offload: a task that
// completed, a task that failed, a source card that may be ejected, a warning.
// The chimes are synthesized in the web view; notifications go through the
// window shell's notification facility and never appear in preview mode.
import { isInShell, notifications } from './bridge';
import type { AppSettings } from './bridge/types';

export type SoundSettings = AppSettings['sound'];
export type NotificationSettings = AppSettings['notification'];
export type SoundKind = 'taskComplete' | 'taskFailed' | 'sourceReleased' | 'warning';
export type NotificationKind = 'taskComplete' | 'taskFailed' | 'sourceReleased';

export const DEFAULT_SOUND_SETTINGS: Readonly<SoundSettings> = Object.freeze({
  enabled: true,
  taskComplete: true,
  taskFailed: true,
  sourceReleased: true,
  warning: true,
  volume: 0.5,
});

export const DEFAULT_NOTIFICATION_SETTINGS: Readonly<NotificationSettings> = Object.freeze({
  enabled: true,
  taskComplete: true,
  taskFailed: true,
  sourceReleased: true,
});

export interface SoundPattern {
  /** Frequency in hertz and start offset in seconds from the start of the sound. */
  notes: readonly { frequency: number; offset: number }[];
  /** Seconds; every note sounds until the pattern's end. */
  duration: number;
}

const note = (frequency: number, offset: number) => ({ frequency, offset });

export const SOUND_PATTERNS: Readonly<Record<SoundKind, SoundPattern>> = {
  taskComplete: { notes: [note(523, 0), note(659, 0.15), note(784, 0.3), note(1047, 0.45)], duration: 0.6 },
  taskFailed: { notes: [note(659, 0), note(523, 0.25), note(415, 0.5)], duration: 0.8 },
  sourceReleased: { notes: [note(880, 0), note(1175, 0.12), note(1760, 0.24)], duration: 0.5 },
  warning: { notes: [note(880, 0)], duration: 0.2 },
};

/** The volume a record asks for, kept within 0 to 1 (a missing or broken value is silent). */
export function clampVolume(volume: unknown): number {
  if (typeof volume !== 'number' || Number.isNaN(volume)) return 0;
  return Math.min(1, Math.max(0, volume));
}

/** The starting gain of every note: 0.3 of the volume. */
export function noteGain(volume: unknown): number {
  return clampVolume(volume) * 0.3;
}

type AudioContextConstructor = new () => AudioContext;

function audioContextClass(): AudioContextConstructor | null {
  if (typeof window === 'undefined') return null;
  const w = window as unknown as { AudioContext?: AudioContextConstructor; webkitAudioContext?: AudioContextConstructor };
  return w.AudioContext ?? w.webkitAudioContext ?? null;
}

// One audio context serves every chime of the page: web views limit how many
// contexts a page may hold, and opening one per chime runs into that limit
// during a busy day. It is made on first use and reopened only if it was closed.
let sharedContext: AudioContext | null = null;

function audioContext(): AudioContext | null {
  if (sharedContext && sharedContext.state !== 'closed') return sharedContext;
  const Ctor = audioContextClass();
  if (!Ctor) return null;
  sharedContext = new Ctor();
  return sharedContext;
}

function schedule(ctx: AudioContext, pattern: SoundPattern, volume: number): void {
  const t0 = ctx.currentTime;
  const start = volume * 0.3;
  for (const { frequency, offset } of pattern.notes) {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = 'sine';
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.frequency.setValueAtTime(frequency, t0 + offset);
    gain.gain.setValueAtTime(start, t0 + offset);
    gain.gain.exponentialRampToValueAtTime(0.01, t0 + offset + 0.8 * pattern.duration);
    osc.start(t0 + offset);
    osc.stop(t0 + pattern.duration);
  }
}

/**
 * Plays the chime of a kind when the record enables sounds and that kind.
 * The shared context is resumed before every pattern (a web view suspends an
 * idle context), and the pattern is timed from the clock once it runs.
 * Never fails towards the caller.
 */
export function playSound(kind: SoundKind, settings: SoundSettings): Promise<void> {
  if (!settings.enabled || !settings[kind]) return Promise.resolve();
  const pattern = SOUND_PATTERNS[kind];
  const volume = clampVolume(settings.volume);
  try {
    const ctx = audioContext();
    if (!ctx) return Promise.resolve();
    const resumed = typeof ctx.resume === 'function' ? Promise.resolve(ctx.resume()) : Promise.resolve();
    return resumed.then(
      () => {
        try {
          schedule(ctx, pattern, volume);
        } catch {
          // No audio output: the chime is skipped.
        }
      },
      () => undefined,
    );
  } catch {
    return Promise.resolve();
  }
}

/** Forgets the shared audio context (for tests of a fresh page). */
export function resetAudioForTests(): void {
  sharedContext = null;
}

// Permission of desktop notifications: not yet known, granted or refused.
type Permission = 'unknown' | 'granted' | 'refused';
let permission: Permission = 'unknown';

const granted = (answer: unknown) => answer === true || answer === 'granted';

/** Whether desktop notifications are permitted, without asking the user. */
export async function checkNotificationPermission(): Promise<boolean> {
  if (permission !== 'unknown') return permission === 'granted';
  if (!isInShell()) return false;
  try {
    const answer = await notifications.permission();
    permission = granted(answer) ? 'granted' : 'refused';
    return permission === 'granted';
  } catch {
    return false; // unknown still: the next use asks again
  }
}

/** Asks for permission when it is not yet granted and answers whether it is granted now. */
export async function requestNotificationPermission(): Promise<boolean> {
  if (!isInShell()) return false;
  try {
    let ok = granted(await notifications.permission());
    if (!ok) ok = granted(await notifications.request());
    permission = ok ? 'granted' : 'refused';
    return ok;
  } catch {
    permission = 'refused';
    return false;
  }
}

/**
 * Shows a desktop notification when the record enables notifications and that
 * kind, the page runs in the shell and permission is granted. Never fails.
 */
export async function notifyDesktop(
  kind: NotificationKind,
  title: string,
  body: string,
  settings: NotificationSettings,
): Promise<void> {
  if (!settings.enabled || !settings[kind] || !isInShell()) return;
  try {
    if (permission === 'unknown') await checkNotificationPermission();
    if (permission !== 'granted') return;
    await notifications.send(title, body);
  } catch {
    // A failing notification service shows nothing.
  }
}

/** Puts the permission state back to not yet known (for tests of a fresh page). */
export function resetNotificationPermissionForTests(): void {
  permission = 'unknown';
}

/** Reads the sound record of a settings answer, keeping the defaults for whatever is missing. */
export function soundSettingsOf(settings: unknown): SoundSettings {
  const sound = settings !== null && typeof settings === 'object' ? (settings as { sound?: unknown }).sound : undefined;
  return mergeRecord(DEFAULT_SOUND_SETTINGS, sound);
}

/** Reads the notification record of a settings answer, keeping the defaults for whatever is missing. */
export function notificationSettingsOf(settings: unknown): NotificationSettings {
  const n = settings !== null && typeof settings === 'object' ? (settings as { notification?: unknown }).notification : undefined;
  return mergeRecord(DEFAULT_NOTIFICATION_SETTINGS, n);
}

function mergeRecord<T extends object>(defaults: Readonly<T>, value: unknown): T {
  const out = { ...defaults } as T;
  if (value === null || typeof value !== 'object') return out;
  for (const key of Object.keys(defaults) as (keyof T)[]) {
    const v = (value as Record<string, unknown>)[key as string];
    if (typeof v === typeof defaults[key]) out[key] = v as T[keyof T];
  }
  return out;
}
