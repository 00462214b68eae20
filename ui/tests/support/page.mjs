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
 * (then `answers` again); `held` names commands whose answer waits for
 * window.__fakeShell.release(name); `dialogs` lists the answers of the folder
 * and file chooser in order (null when it runs out); `permission` is the
 * notification permission word. Every call, chooser request and notification
 * is recorded.
 */
function installFakeShell({ answers, held, queues, dialogs, permission }) {
  const handlers = new Map();
  const waiting = new Map();
  const pending = Object.fromEntries(Object.entries(queues).map(([name, list]) => [name, [...list]]));
  const choices = [...dialogs];
  const fake = {
    calls: [],
    opened: [],
    dialogCalls: [],
    notifications: [],
    permissionCalls: [],
    listening: () => [...handlers.entries()].filter(([, set]) => set.size > 0).map(([name]) => name).sort(),
    emit(name, payload = null) {
      for (const handler of handlers.get(name) ?? []) handler({ event: name, payload });
    },
    release(name) {
      waiting.get(name)?.();
    },
    callsOf: (name) => fake.calls.filter(([n]) => n === name).map(([, args]) => args),
  };
  const answer = (name) => {
    const queued = pending[name]?.length ? pending[name].shift() : undefined;
    const a = queued ?? answers[name];
    if (a && 'reject' in a) return Promise.reject(a.reject);
    return Promise.resolve(a ? a.value : { success: true, data: null, error: null, errorInfo: null });
  };
  window.__fakeShell = fake;
  window.__KORVEL_IPC__ = {
    invoke(name, args) {
      fake.calls.push([name, args]);
      if (held.includes(name)) return new Promise((resolve) => waiting.set(name, () => resolve(answer(name))));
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
      save: () => Promise.resolve(null),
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
 * runs on Playwright's controllable clock). Answers { page, context, finish }
 * where finish() checks the problems and closes the context.
 */
export async function openInterface(env, options = {}) {
  const { locale = 'en-US', local = {}, session = {}, shell = null, path = '', allowConsole = null, viewport } = options;
  const context = await env.chromium.newContext({ locale, ...(viewport ? { viewport } : {}) });
  if (options.clock !== undefined) await context.clock.install({ time: options.clock });
  await context.addInitScript(prepare, { local, session });
  if (options.audioSpy) await context.addInitScript(installAudioSpy);
  if (shell) {
    await context.addInitScript(installFakeShell, {
      answers: shell.answers ?? {},
      held: shell.held ?? [],
      queues: shell.queues ?? {},
      dialogs: shell.dialogs ?? [],
      permission: shell.permission ?? 'granted',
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
