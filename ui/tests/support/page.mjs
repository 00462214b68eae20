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
 * `held` names commands whose answer waits for window.__fakeShell.release(name).
 */
function installFakeShell({ answers, held }) {
  const handlers = new Map();
  const waiting = new Map();
  const fake = {
    calls: [],
    opened: [],
    listening: () => [...handlers.entries()].filter(([, set]) => set.size > 0).map(([name]) => name).sort(),
    emit(name, payload = null) {
      for (const handler of handlers.get(name) ?? []) handler({ event: name, payload });
    },
    release(name) {
      waiting.get(name)?.();
    },
  };
  const answer = (name) => {
    const a = answers[name];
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
    dialog: { open: () => Promise.resolve(null), save: () => Promise.resolve(null) },
    notification: {
      permission: () => Promise.resolve('granted'),
      request: () => Promise.resolve('granted'),
      send: () => Promise.resolve(),
    },
    openUrl(address) {
      fake.opened.push(address);
      return Promise.resolve();
    },
    assetUrl: (path) => `asset://localhost/${encodeURIComponent(path)}`,
  };
}

/**
 * Opens the interface. Options: locale (the web view's preferred language),
 * local/session (storage seeded before every load), shell (answers of a fake
 * bridge; preview mode without it), path, allowConsole (a pattern of expected
 * console errors). Answers { page, finish } where finish() checks the problems
 * and closes the context.
 */
export async function openInterface(env, options = {}) {
  const { locale = 'en-US', local = {}, session = {}, shell = null, path = '', allowConsole = null, viewport } = options;
  const context = await env.chromium.newContext({ locale, ...(viewport ? { viewport } : {}) });
  await context.addInitScript(prepare, { local, session });
  if (shell) await context.addInitScript(installFakeShell, { answers: shell.answers ?? {}, held: shell.held ?? [] });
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
