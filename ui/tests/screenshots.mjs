// Takes screenshots of the interface shell and its dialogs in both languages,
// for a person to look at: node tests/screenshots.mjs [output folder].
import { mkdir, mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './support/chromium.mjs';
import { openInterface } from './support/page.mjs';
import { startServer } from './support/server.mjs';

const out = process.argv[2] ? resolve(process.argv[2]) : await mkdtemp(join(tmpdir(), 'korvel-ui-shots-'));
await mkdir(out, { recursive: true });

const env = {
  server: await startServer(fileURLToPath(new URL('../dist/', import.meta.url))),
  chromium: await launchChromium(),
};

const shellWithUpdate = {
  answers: {
    get_app_version: {
      value: {
        version: '1.4.0',
        preRelease: 'rc.2',
        buildMeta: '20260512.e8341c3',
        channel: 'rc',
        fullString: '1.4.0-rc.2+20260512.e8341c3',
        gitHash: 'e8341c3',
        buildTime: '20260512',
      },
    },
    check_for_update: {
      value: {
        hasUpdate: true,
        latestVersion: 'v1.5.0',
        currentVersion: 'v1.4.0-rc.2',
        releaseNotes: '',
        releaseUrl: 'https://korvel.app/',
        downloadUrl: null,
        publishedAt: '',
      },
    },
  },
};

const settle = (page) => page.waitForTimeout(400);
const shots = [];

async function shoot(name, options, act) {
  const opened = await openInterface(env, { allowConsole: /Forced render error|\[Korvel\]|above error/i, ...options });
  try {
    await settle(opened.page);
    if (act) await act(opened.page);
    await settle(opened.page);
    const file = join(out, `${name}.png`);
    await opened.page.screenshot({ path: file });
    shots.push(file);
  } finally {
    await opened.finish();
  }
}

for (const [lang, locale] of [
  ['en', 'en-US'],
  ['zh', 'zh-CN'],
]) {
  const acknowledged = { 'korvel-beta-dismissed': '1' };
  await shoot(`shell-${lang}`, { locale, session: acknowledged });
  await shoot(`shell-min-${lang}`, { locale, session: acknowledged, viewport: { width: 960, height: 600 } });
  await shoot(`beta-notice-${lang}`, { locale });
  await shoot(`about-${lang}`, { locale, session: acknowledged }, (page) => page.locator('.sidebar-footer .version').click());
  await shoot(`update-${lang}`, { locale, session: acknowledged, shell: shellWithUpdate });
  await shoot(`update-button-quit-hint-${lang}`, { locale, session: acknowledged, shell: shellWithUpdate }, async (page) => {
    await page.getByTestId('update-dialog').locator('.dialog-close').click();
    await page.evaluate(() => window.__fakeShell.emit('quit-hint-show'));
  });
}
await shoot('render-error', { path: '?korvel-test=render-error' });

await env.chromium.close();
await env.server.close();
for (const file of shots) console.log(file);
