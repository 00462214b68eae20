// What the browser suites share: the browser and server of one run, a page per
// test whose problems fail the test, polling, and the answers of a fake shell.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before } from 'node:test';
import { launchChromium } from './chromium.mjs';
import { DIST } from './dist.mjs';
import { openInterface } from './page.mjs';
import { READER, readerProblems } from './reader.mjs';
import { startServer } from './server.mjs';

/** Starts the server and the browser before the suite and stops them after it. */
export function suiteEnvironment() {
  const env = {};
  before(async () => {
    assert.ok(existsSync(`${DIST}index.html`), `the interface is not built in ${DIST}`);
    env.server = await startServer(DIST);
    env.chromium = await launchChromium();
  });
  after(async () => {
    await env.chromium?.close();
    await env.server?.close();
  });
  return env;
}

/**
 * Runs the body on a fresh page; page errors, policy violations and stray requests
 * fail it, and so does any call to the fake shell that the program's own argument
 * reader would refuse (a missing or misnamed key, a wrong type).
 */
export async function withInterface(env, options, body) {
  const opened = await openInterface(env, options);
  let failure = null;
  try {
    await body(opened.page);
  } catch (e) {
    failure = e;
  }
  if (!failure && options.shell && READER) {
    try {
      const calls = await opened.page.evaluate(() => window.__fakeShell.calls);
      assert.deepEqual(readerProblems(calls), [], 'calls the back end would refuse');
    } catch (e) {
      failure = e;
    }
  }
  try {
    await opened.finish();
  } catch (e) {
    failure ??= e;
  }
  if (failure) throw failure;
}

/**
 * Polls a check in the test process until it answers something truthy. The
 * limit is generous: a loaded machine may take long to get there, and only
 * the state reached is what a test asks for.
 */
export async function until(check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export const ok = (data) => ({ value: { success: true, data, error: null, errorInfo: null } });
export const failed = (error) => ({ value: { success: false, data: null, error, errorInfo: null } });

export const callsOf = (page, name) => page.evaluate((n) => window.__fakeShell.callsOf(n), name);

/**
 * Returns once the page shows every change of state made before the call (the
 * answer of a call already released, an event already sent). A quit hint sent
 * now is rendered only together with, or after, every update scheduled before
 * it (the interface renders pending updates oldest first), and is put away
 * again. A check that something did not happen (a stale answer dropped, a
 * dismissed offer not shown) follows it instead of a pause. Needs the fake
 * shell.
 */
export async function rendered(page) {
  const hint = page.getByTestId('quit-hint');
  if ((await hint.count()) !== 0) throw new Error('rendered() needs the quit hint to be hidden');
  await page.evaluate(() => window.__fakeShell.emit('quit-hint-show'));
  await hint.waitFor();
  await page.evaluate(() => window.__fakeShell.emit('quit-hint-hide'));
  await hint.waitFor({ state: 'detached' });
}

/**
 * Stops the page's clock (installed at `start` by openInterface's clock
 * option): from here the page's time moves only when the test moves it
 * (runFor, fastForward), so what the page makes of time is what the test
 * made of it, however long this machine takes between two steps. It stops
 * twenty minutes after `start`, later than a page of a suite gets to on its
 * own within the suite's time limit.
 */
export async function holdClock(page, start) {
  await page.clock.pauseAt(new Date(new Date(start).getTime() + 20 * 60000));
}
