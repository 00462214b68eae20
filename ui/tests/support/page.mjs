// Opening the built interface in a fresh browser context, with everything that
// must fail a test collected on the way: page errors, policy violations, requests
// that leave the test server, and console errors that the test did not expect.
import assert from 'node:assert/strict';
import { CONTENT_SECURITY_POLICY } from './server.mjs';

/** Runs in the page before its own scripts: records policy violations and seeds storage. */
function prepare({ local, session }) {
  window.__korvelViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__korvelViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  for (const [k, v] of Object.entries(local)) localStorage.setItem(k, v);
  for (const [k, v] of Object.entries(session)) sessionStorage.setItem(k, v);
}

/**
 * A stand-in for the window shell's bridge object, installed before the page's
 * scripts run. `answers` maps a command name to { value } or { reject };
 * `queues` maps a command name to a list of such answers taken one per call
 * (then `answers` again); `held` names commands whose answers wait for
 * window.__fakeShell.release(name) (oldest call first) or releaseLast(name); `dialogs` lists the answers of the folder
 * and file chooser in order (null when it runs out); `saves` likewise for the
 * save chooser; `permission` is the notification permission word;
 * `clipboard` is "record" (writes are kept in `clipboard`) or "refuse" (every
 * write fails). Every call, chooser request and notification is recorded.
 */
function installFakeShell({ answers, held, queues, dialogs, saves, permission, clipboard }) {
  const handlers = new Map();
  const waiting = new Map();
  const pending = Object.fromEntries(Object.entries(queues).map(([name, list]) => [name, [...list]]));
  const choices = [...dialogs];
  const saveChoices = [...saves];
  const fake = {
    calls: [],
    opened: [],
    dialogCalls: [],
    saveCalls: [],
    clipboard: [],
    notifications: [],
    permissionCalls: [],
    listening: () => [...handlers.entries()].filter(([, set]) => set.size > 0).map(([name]) => name).sort(),
    emit(name, payload = null) {
      for (const handler of handlers.get(name) ?? []) handler({ event: name, payload });
    },
    /** Answers the oldest held call of a command. */
    release(name) {
      waiting.get(name)?.shift()?.();
    },
    /** Answers the newest held call of a command. */
    releaseLast(name) {
      waiting.get(name)?.pop()?.();
    },
    callsOf: (name) => fake.calls.filter(([n]) => n === name).map(([, args]) => args),
  };
  const pick = (name) => (pending[name]?.length ? pending[name].shift() : undefined) ?? answers[name];
  const settle = (a) => {
    if (a && 'reject' in a) return Promise.reject(a.reject);
    return Promise.resolve(a ? a.value : { success: true, data: null, error: null, errorInfo: null });
  };
  const answer = (name) => settle(pick(name));
  window.__fakeShell = fake;
  window.__KORVEL_IPC__ = {
    invoke(name, args) {
      fake.calls.push([name, args]);
      if (held.includes(name)) {
        // The answer is taken when the call is made, so queued answers follow the calls' order.
        const picked = pick(name);
        return new Promise((resolve) => {
          if (!waiting.has(name)) waiting.set(name, []);
          waiting.get(name).push(() => resolve(settle(picked)));
        });
      }
      return answer(name);
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return Promise.resolve(() => handlers.get(event).delete(handler));
    },
    dialog: {
      open: (options) => {
        fake.dialogCalls.push(options);
        return Promise.resolve(choices.length ? choices.shift() : null);
      },
      save: (options) => {
        fake.saveCalls.push(options);
        return Promise.resolve(saveChoices.length ? saveChoices.shift() : null);
      },
    },
    notification: {
      permission: () => {
        fake.permissionCalls.push('permission');
        return Promise.resolve(permission);
      },
      request: () => {
        fake.permissionCalls.push('request');
        return Promise.resolve(permission);
      },
      send: (title, body) => {
        fake.notifications.push([title, body]);
        return Promise.resolve();
      },
    },
    openUrl(address) {
      fake.opened.push(address);
      return Promise.resolve();
    },
    assetUrl: (path) => `asset://localhost/${encodeURIComponent(path)}`,
  };
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: {
      writeText: (text) => {
        if (clipboard === 'refuse') return Promise.reject(new Error('Write permission denied.'));
        fake.clipboard.push(text);
        return Promise.resolve();
      },
    },
  });
}

/**
 * Replaces the page's AudioContext by a recorder: window.__audioSpy holds the
 * number of contexts made, a sequence of "resume" and "note" steps, and every
 * note with its frequency, gain schedule, start and stop. Each resume moves the
 * context's clock on by 5 s, so a pattern timed before its resume shows.
 */
function installAudioSpy() {
  const spy = { contexts: 0, sequence: [], notes: [] };
  window.__audioSpy = spy;
  class Param {
    constructor(list) {
      this.list = list;
    }
    setValueAtTime(value, time) {
      this.list.push(['set', value, time]);
    }
    exponentialRampToValueAtTime(value, time) {
      this.list.push(['exp', value, time]);
    }
  }
  class FakeAudioContext {
    constructor() {
      spy.contexts += 1;
      this.state = 'suspended';
      this.time = 100;
      this.destination = { kind: 'destination' };
    }
    get currentTime() {
      return this.time;
    }
    resume() {
      spy.sequence.push('resume');
      this.time += 5;
      this.state = 'running';
      return Promise.resolve();
    }
    close() {
      this.state = 'closed';
      return Promise.resolve();
    }
    createGain() {
      const schedule = [];
      return { gain: new Param(schedule), schedule, connect: (target) => ((this.lastGainTarget = target), target) };
    }
    createOscillator() {
      const note = { type: null, frequency: [], gain: null, start: null, stop: null, at: this.time };
      spy.notes.push(note);
      spy.sequence.push('note');
      return {
        set type(v) {
          note.type = v;
        },
        frequency: new Param(note.frequency),
        connect(gain) {
          note.gain = gain.schedule;
          return gain;
        },
        start(t) {
          note.start = t;
        },
        stop(t) {
          note.stop = t;
        },
      };
    }
  }
  window.AudioContext = FakeAudioContext;
}

/**
 * Opens the interface. Options: locale (the web view's preferred language),
 * local/session (storage seeded before every load), shell (answers of a fake
 * bridge; preview mode without it), path, allowConsole (a pattern of expected
 * console errors), audioSpy (record the chimes), clock (a start time: the page
 * runs on Playwright's controllable clock), clockHeld (that clock stands at the
 * start time from the page's first script on and moves only when the test
 * moves it), timezoneId (the page's time zone). Answers { page, context, finish }
 * where finish() checks the problems and closes the context.
 */
export async function openInterface(env, options = {}) {
  const { locale = 'en-US', local = {}, session = {}, shell = null, path = '', allowConsole = null, viewport } = options;
  const context = await env.chromium.newContext({
    locale,
    ...(viewport ? { viewport } : {}),
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
  });
  if (options.clock !== undefined) {
    await context.clock.install({ time: options.clock });
    // Held from the first script on: no poll or other timer of the page fires
    // unless the test moves the clock.
    if (options.clockHeld) await context.clock.pauseAt(options.clock);
  }
  await context.addInitScript(prepare, { local, session });
  if (options.audioSpy) await context.addInitScript(installAudioSpy);
  if (shell) {
    await context.addInitScript(installFakeShell, {
      answers: shell.answers ?? {},
      held: shell.held ?? [],
      queues: shell.queues ?? {},
      dialogs: shell.dialogs ?? [],
      saves: shell.saves ?? [],
      permission: shell.permission ?? 'granted',
      clipboard: shell.clipboard ?? 'record',
    });
  }
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    const text = m.text();
    if (/content security policy/i.test(text)) problems.push(`policy: ${text}`);
    else if (m.type() === 'error' && !(allowConsole && allowConsole.test(text))) problems.push(`console error: ${text}`);
  });
  page.on('request', (r) => {
    const url = r.url();
    if (!url.startsWith(env.server.url) && !url.startsWith('data:')) problems.push(`request outside the test server: ${url}`);
  });
  const response = await page.goto(env.server.url + path);
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['content-security-policy'], CONTENT_SECURITY_POLICY);
  return {
    page,
    context,
    async finish() {
      const violations = await page.evaluate(() => window.__korvelViolations ?? []).catch(() => []);
      await context.close();
      assert.deepEqual([...problems, ...violations.map((v) => `policy violation: ${v}`)], []);
    },
  };
}

/** Waits for the locator and answers its trimmed text. */
export async function textOf(locator) {
  await locator.waitFor();
  return (await locator.textContent()).trim();
}
