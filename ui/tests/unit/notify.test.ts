import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { KorvelIpc } from '../../src/bridge';
import {
  checkNotificationPermission,
  clampVolume,
  DEFAULT_NOTIFICATION_SETTINGS,
  DEFAULT_SOUND_SETTINGS,
  noteGain,
  notificationSettingsOf,
  notifyDesktop,
  playSound,
  requestNotificationPermission,
  resetAudioForTests,
  resetNotificationPermissionForTests,
  SOUND_PATTERNS,
  soundSettingsOf,
} from '../../src/notify';

interface Step {
  kind: string;
  value?: number;
  time?: number;
}

/** A recording stand-in for the web view's AudioContext. */
function fakeAudio() {
  const log = { contexts: 0, sequence: [] as string[], notes: [] as { frequency: Step[]; gain: Step[]; start?: number; stop?: number }[] };
  class FakeContext {
    state = 'suspended';
    currentTime = 10;
    destination = {};
    constructor() {
      log.contexts += 1;
    }
    resume() {
      log.sequence.push('resume');
      this.currentTime += 1;
      this.state = 'running';
      return Promise.resolve();
    }
    createGain() {
      const gain: Step[] = [];
      return {
        steps: gain,
        gain: {
          setValueAtTime: (value: number, time: number) => gain.push({ kind: 'set', value, time }),
          exponentialRampToValueAtTime: (value: number, time: number) => gain.push({ kind: 'exp', value, time }),
        },
        connect: () => undefined,
      };
    }
    createOscillator() {
      const note = { frequency: [] as Step[], gain: [] as Step[], start: undefined as number | undefined, stop: undefined as number | undefined };
      log.notes.push(note);
      log.sequence.push('note');
      return {
        type: 'square',
        frequency: { setValueAtTime: (value: number, time: number) => note.frequency.push({ kind: 'set', value, time }) },
        connect: (g: { steps: Step[] }) => {
          note.gain = g.steps;
        },
        start: (t: number) => (note.start = t),
        stop: (t: number) => (note.stop = t),
      };
    }
  }
  return { log, FakeContext };
}

const globals = globalThis as unknown as { window?: Record<string, unknown> };
const round = (n: number) => Math.round(n * 1000) / 1000;

beforeEach(() => {
  resetAudioForTests();
  resetNotificationPermissionForTests();
});

afterEach(() => {
  delete globals.window;
});

describe('chimes', () => {
  it('play every note from its start to the end of the pattern, falling over 0.8 of it', async () => {
    const { log, FakeContext } = fakeAudio();
    globals.window = { AudioContext: FakeContext };
    await playSound('taskComplete', { ...DEFAULT_SOUND_SETTINGS, volume: 0.5 });
    expect(log.sequence).toEqual(['resume', 'note', 'note', 'note', 'note']);
    const t0 = 11; // the clock once the context has resumed
    expect(log.notes.map((n) => n.frequency)).toEqual(
      SOUND_PATTERNS.taskComplete.notes.map((n) => [{ kind: 'set', value: n.frequency, time: t0 + n.offset }]),
    );
    expect(log.notes.map((n) => [round(n.start! - t0), round(n.stop! - t0)])).toEqual([
      [0, 0.6],
      [0.15, 0.6],
      [0.3, 0.6],
      [0.45, 0.6],
    ]);
    const last = log.notes[3].gain;
    expect(last[0]).toEqual({ kind: 'set', value: 0.15, time: t0 + 0.45 });
    expect(last[1].kind).toBe('exp');
    expect(last[1].value).toBe(0.01);
    expect(round(last[1].time! - t0)).toBe(0.93);
  });

  it('share one audio context, resumed before each pattern', async () => {
    const { log, FakeContext } = fakeAudio();
    globals.window = { AudioContext: FakeContext };
    await playSound('warning', DEFAULT_SOUND_SETTINGS);
    await playSound('taskFailed', DEFAULT_SOUND_SETTINGS);
    await playSound('sourceReleased', DEFAULT_SOUND_SETTINGS);
    expect(log.contexts).toBe(1);
    expect(log.sequence).toEqual(['resume', 'note', 'resume', 'note', 'note', 'note', 'resume', 'note', 'note', 'note']);
    expect(log.notes.slice(1, 4).map((n) => n.frequency[0].value)).toEqual([659, 523, 415]);
    expect(log.notes.slice(1, 4).map((n) => round(n.stop! - n.start!))).toEqual([0.8, 0.55, 0.3]);
  });

  it('follow the settings: off, a kind off, and the volume kept within 0 to 1', async () => {
    const { log, FakeContext } = fakeAudio();
    globals.window = { AudioContext: FakeContext };
    await playSound('warning', { ...DEFAULT_SOUND_SETTINGS, warning: false });
    await playSound('taskComplete', { ...DEFAULT_SOUND_SETTINGS, enabled: false });
    expect(log.notes).toHaveLength(0);
    await playSound('warning', { ...DEFAULT_SOUND_SETTINGS, volume: 3 });
    expect(log.notes[0].gain[0].value).toBeCloseTo(0.3);
    expect([clampVolume(-1), clampVolume(0.25), clampVolume('loud'), noteGain(0.5)]).toEqual([0, 0.25, 0, 0.15]);
  });

  it('are skipped quietly without audio support or when the context fails', async () => {
    globals.window = {};
    await expect(playSound('warning', DEFAULT_SOUND_SETTINGS)).resolves.toBeUndefined();
    class Broken {
      constructor() {
        throw new Error('no audio device');
      }
    }
    globals.window = { AudioContext: Broken };
    await expect(playSound('warning', DEFAULT_SOUND_SETTINGS)).resolves.toBeUndefined();
    class Refusing {
      state = 'suspended';
      resume() {
        return Promise.reject(new Error('not allowed'));
      }
    }
    resetAudioForTests();
    globals.window = { AudioContext: Refusing };
    await expect(playSound('warning', DEFAULT_SOUND_SETTINGS)).resolves.toBeUndefined();
  });
});

describe('desktop notifications', () => {
  function shell(permission: string | boolean, request: string = 'granted') {
    const sent: [string, string][] = [];
    const asked: string[] = [];
    const ipc: Partial<KorvelIpc> = {
      invoke: vi.fn(),
      notification: {
        permission: async () => {
          asked.push('permission');
          return permission as 'granted';
        },
        request: async () => {
          asked.push('request');
          return request as 'granted';
        },
        send: async (title: string, body: string) => {
          sent.push([title, body]);
        },
      },
    };
    globals.window = { __KORVEL_IPC__: ipc };
    return { sent, asked };
  }

  it('are sent when enabled and permitted, checking permission once', async () => {
    const { sent, asked } = shell('granted');
    await notifyDesktop('taskComplete', 'Korvel', 'Offload complete', DEFAULT_NOTIFICATION_SETTINGS);
    await notifyDesktop('taskFailed', 'Korvel', '2 files failed', DEFAULT_NOTIFICATION_SETTINGS);
    expect(sent).toEqual([
      ['Korvel', 'Offload complete'],
      ['Korvel', '2 files failed'],
    ]);
    expect(asked).toEqual(['permission']);
  });

  it('are not sent for a kind that is off, nor asked for when refused', async () => {
    const { sent, asked } = shell('denied');
    await notifyDesktop('taskComplete', 'Korvel', 'x', { ...DEFAULT_NOTIFICATION_SETTINGS, taskComplete: false });
    expect(asked).toEqual([]);
    await notifyDesktop('taskFailed', 'Korvel', 'x', DEFAULT_NOTIFICATION_SETTINGS);
    expect(sent).toEqual([]);
    expect(asked).toEqual(['permission']);
    expect(await checkNotificationPermission()).toBe(false);
    expect(asked).toEqual(['permission']);
  });

  it('are never sent outside the shell', async () => {
    expect(await checkNotificationPermission()).toBe(false);
    expect(await requestNotificationPermission()).toBe(false);
    await expect(notifyDesktop('taskComplete', 'Korvel', 'x', DEFAULT_NOTIFICATION_SETTINGS)).resolves.toBeUndefined();
  });

  it('ask the user only on request, and a failed request counts as refused', async () => {
    const first = shell(false, 'granted');
    expect(await requestNotificationPermission()).toBe(true);
    expect(first.asked).toEqual(['permission', 'request']);
    resetNotificationPermissionForTests();
    const refused = shell('default', 'denied');
    expect(await requestNotificationPermission()).toBe(false);
    expect(refused.asked).toEqual(['permission', 'request']);
    resetNotificationPermissionForTests();
    globals.window = {
      __KORVEL_IPC__: {
        invoke: vi.fn(),
        notification: {
          permission: () => Promise.reject(new Error('no service')),
          request: () => Promise.reject(new Error('no service')),
          send: () => Promise.resolve(),
        },
      },
    };
    expect(await checkNotificationPermission()).toBe(false);
    expect(await requestNotificationPermission()).toBe(false);
  });

  it('a failed check is asked again next time', async () => {
    let fail = true;
    const sent: string[] = [];
    globals.window = {
      __KORVEL_IPC__: {
        invoke: vi.fn(),
        notification: {
          permission: () => (fail ? Promise.reject(new Error('busy')) : Promise.resolve('granted')),
          request: () => Promise.resolve('granted'),
          send: async (_t: string, body: string) => void sent.push(body),
        },
      },
    };
    await notifyDesktop('taskComplete', 'Korvel', 'first', DEFAULT_NOTIFICATION_SETTINGS);
    fail = false;
    await notifyDesktop('taskComplete', 'Korvel', 'second', DEFAULT_NOTIFICATION_SETTINGS);
    expect(sent).toEqual(['second']);
  });
});

describe('settings records', () => {
  it('fall back to the defaults for what is missing or of the wrong type', () => {
    expect(soundSettingsOf(null)).toEqual(DEFAULT_SOUND_SETTINGS);
    expect(soundSettingsOf({ sound: { enabled: false, volume: '9', warning: false } })).toEqual({
      ...DEFAULT_SOUND_SETTINGS,
      enabled: false,
      warning: false,
    });
    expect(notificationSettingsOf({ notification: { taskFailed: false } })).toEqual({
      ...DEFAULT_NOTIFICATION_SETTINGS,
      taskFailed: false,
    });
  });
});
