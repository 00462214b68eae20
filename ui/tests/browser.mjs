// Browser tests of the built interface (ui/dist) in Debian's Chromium, served
// with the window shell's content security policy. Preview mode unless a test
// installs a stand-in for the shell's bridge object.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { rendered, suiteEnvironment, withInterface as withInterfaceIn } from './support/harness.mjs';
import { openInterface, textOf } from './support/page.mjs';

// The seven views of the sidebar, in its order.
const BUILT_VIEWS = ['Jobs', 'Volumes', 'Presets', 'Reports', 'Rushes Log', 'MHL Verify', 'Settings'];

const env = suiteEnvironment();
const withInterface = (options, body) => withInterfaceIn(env, options, body);

const stableVersion = {
  version: '1.4.0',
  preRelease: null,
  buildMeta: '20260512.e8341c3',
  channel: 'stable',
  fullString: '1.4.0+20260512.e8341c3',
  gitHash: 'e8341c3',
  buildTime: '20260512',
};

function updateAnswer(latestVersion) {
  return {
    hasUpdate: true,
    latestVersion,
    currentVersion: 'v1.4.0',
    releaseNotes: 'Fixes.',
    releaseUrl: 'https://korvel.app/',
    downloadUrl: null,
    publishedAt: '2026-05-01T00:00:00Z',
  };
}

describe('preview mode', () => {
  test('the interface shell opens with the sample version, the preview badge and the banner', async () => {
    await withInterface({}, async (page) => {
      assert.equal(await page.title(), 'Korvel');
      assert.equal(await textOf(page.locator('.sidebar .app-title')), 'Korvel');
      assert.equal(await textOf(page.locator('.sidebar-footer .demo-badge')), 'DEMO');
      assert.match(await textOf(page.locator('.main-content > .demo-banner')), /^Browser preview mode — using mock data\./);
      await page.locator('.sidebar-footer .version', { hasText: 'v1.4.0-beta.11' }).waitFor();
      assert.equal(await textOf(page.locator('.sidebar-footer .channel-badge.channel-beta')), 'BETA');
      assert.equal(await page.locator('.sidebar-footer .version').getAttribute('title'), '1.4.0-beta.11');
      assert.deepEqual(await page.locator('.nav-item').evaluateAll((items) => items.map((i) => i.textContent)), BUILT_VIEWS);
      assert.deepEqual(await page.locator('.sidebar-feedback button').allTextContents(), ['Website', 'Feedback']);
      assert.equal(await page.locator('.update-available-btn').count(), 0);
    });
  });

  test('the pre-release notice shows until it is acknowledged, once per session', async () => {
    await withInterface({}, async (page) => {
      const notice = page.getByTestId('beta-notice');
      assert.equal(await textOf(notice.locator('h3')), 'Testing Notice');
      await page.locator('.dialog-overlay').click({ position: { x: 5, y: 5 } });
      assert.equal(await notice.count(), 1, 'a click on the backdrop must not close the notice');
      await notice.getByRole('button', { name: 'I Understand' }).click();
      await notice.waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => sessionStorage.getItem('korvel-beta-dismissed')), '1');
      await page.reload();
      // The notice would come with the version in the same render.
      await page.locator('.sidebar-footer .version', { hasText: 'v1.4.0-beta.11' }).waitFor();
      assert.equal(await notice.count(), 0);
    });
  });

  test('the footer version opens the About box with the version record', async () => {
    await withInterface({ session: { 'korvel-beta-dismissed': '1' } }, async (page) => {
      await page.locator('.sidebar-footer .version', { hasText: 'v1.4.0-beta.11' }).click();
      const about = page.getByTestId('about-dialog');
      assert.equal(await textOf(about.locator('h3')), 'About Korvel');
      const rows = await about.locator('tr').evaluateAll((trs) =>
        trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())),
      );
      assert.deepEqual(rows.map((r) => r[0]), ['Version', 'Channel', 'System']);
      assert.deepEqual(rows[0], ['Version', '1.4.0-beta.11']);
      assert.deepEqual(rows[1], ['Channel', 'BETA']);
      assert.ok(rows[2][1].length > 0, 'the platform text is shown');
      await page.locator('.dialog-overlay').click({ position: { x: 5, y: 5 } });
      await about.waitFor({ state: 'detached' });
      await page.locator('.sidebar-footer .version').click();
      await about.getByRole('button', { name: 'Close' }).click();
      await about.waitFor({ state: 'detached' });
    });
  });

  const languages = [
    // [web view language, stored choice, expected locale]
    ['zh-CN', null, 'zh'],
    ['zh-TW', null, 'zh'],
    ['en-GB', null, 'en'],
    ['fr-FR', null, 'en'],
    ['en-US', 'zh', 'zh'],
    ['zh-CN', 'en', 'en'],
    ['zh-CN', 'de', 'zh'],
  ];
  for (const [language, stored, expected] of languages) {
    test(`language ${language} with stored choice ${stored ?? 'none'} starts in ${expected}`, async () => {
      const local = stored ? { 'korvel-locale': stored } : {};
      await withInterface({ locale: language, local }, async (page) => {
        const texts =
          expected === 'zh'
            ? { subtitle: '素材转场', banner: /^浏览器预览模式/, notice: '测试须知', lang: 'zh-CN', demo: '演示' }
            : { subtitle: 'Material Offload', banner: /^Browser preview mode/, notice: 'Testing Notice', lang: 'en', demo: 'DEMO' };
        assert.equal(await page.evaluate(() => navigator.language), language);
        assert.equal(await textOf(page.locator('.brand-subtitle')), texts.subtitle);
        assert.match(await textOf(page.locator('.demo-banner')), texts.banner);
        assert.equal(await textOf(page.locator('.demo-badge')), texts.demo);
        assert.equal(await textOf(page.getByTestId('beta-notice').locator('h3')), texts.notice);
        assert.equal(await page.evaluate(() => document.documentElement.lang), texts.lang);
      });
    });
  }

  test('a render failure shows the error screen with a reload button', async () => {
    const allowConsole = /Forced render error|\[Korvel\]|error boundary|above error/i;
    await withInterface({ path: '?korvel-test=render-error', allowConsole }, async (page) => {
      const screen = page.getByTestId('render-error');
      assert.equal(await textOf(screen.locator('h1')), 'Korvel — Render Error');
      assert.equal(await textOf(screen.locator('p')), 'Forced render error (preview test)');
      assert.equal(await page.locator('.sidebar').count(), 0);
      const background = await screen.evaluate((el) => getComputedStyle(el).backgroundColor);
      assert.equal(background, 'rgb(9, 9, 11)');
      await Promise.all([page.waitForEvent('load'), screen.getByRole('button', { name: 'Reload' }).click()]);
      await page.getByTestId('render-error').waitFor();
    });
  });

  test('a page without the mount element shows the notice and nothing else', async () => {
    await withInterface({}, async (page) => {
      const html = await page.evaluate(() => document.documentElement.outerHTML);
      await page.route('**/no-root', (route) =>
        route.fulfill({
          status: 200,
          contentType: 'text/html',
          headers: { 'Content-Security-Policy': env.server.policy },
          body: html.replace(/<div id="root">[\s\S]*?<\/div>\s*(?=<\/body>)/, ''),
        }),
      );
      await page.goto(`${env.server.url}no-root`);
      await page.waitForFunction(() => document.body.textContent.includes('#root'));
      assert.equal((await page.locator('body').innerText()).trim(), 'Korvel: #root element not found');
      assert.equal(await page.locator('body > *').count(), 1);
    });
  });
});

describe('inside the window shell', () => {
  test('commands and events go through the bridge object', async () => {
    const shell = { answers: { get_app_version: { value: stableVersion }, check_for_update: { value: updateAnswer('v1.5.0') } } };
    // The page's clock is held: the jobs list's poll does not add a call to
    // those of the mount however long this machine takes to get there.
    await withInterface({ shell, clock: Date.UTC(2026, 2, 12, 8), clockHeld: true }, async (page) => {
      const dialog = page.getByTestId('update-dialog');
      assert.equal(await textOf(dialog.locator('p')), 'Korvel v1.5.0 is available. Current version: v1.4.0.');
      assert.equal(await page.locator('.demo-badge, .demo-banner').count(), 0);
      assert.equal(await textOf(page.locator('.sidebar-footer .version')), 'v1.4.0');
      assert.equal(await page.locator('.sidebar-footer .channel-badge').count(), 0);
      assert.equal(await page.getByTestId('beta-notice').count(), 0);

      // The shell's own calls at mount, beside those of the always-mounted jobs view.
      await page.waitForFunction(() => window.__fakeShell.calls.length >= 4);
      const calls = await page.evaluate(() => window.__fakeShell.calls);
      assert.deepEqual(calls.map(([name]) => name).sort(), ['check_for_update', 'get_app_version', 'get_settings', 'list_jobs']);
      assert.deepEqual(calls.map(([, args]) => args), [{}, {}, {}, {}]);
      assert.deepEqual(await page.evaluate(() => window.__fakeShell.listening()), [
        'offload-event',
        'quit-hint-hide',
        'quit-hint-show',
        'show-about',
      ]);

      await dialog.getByRole('button', { name: 'Download latest version' }).click();
      assert.deepEqual(await page.evaluate(() => window.__fakeShell.opened), ['https://korvel.app/']);
      await dialog.locator('.dialog-close').click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await textOf(page.locator('.update-available-btn .update-label')), 'Update v1.5.0');

      await page.evaluate(() => window.__fakeShell.emit('quit-hint-show'));
      assert.equal(await textOf(page.getByTestId('quit-hint').locator('kbd')), 'Ctrl+Q');
      assert.equal(await textOf(page.getByTestId('quit-hint').locator('span')), 'Hold Ctrl+Q to quit Korvel');
      await page.evaluate(() => window.__fakeShell.emit('quit-hint-hide'));
      await page.getByTestId('quit-hint').waitFor({ state: 'detached' });

      await page.evaluate(() => window.__fakeShell.emit('show-about'));
      const about = page.getByTestId('about-dialog');
      const labels = await about.locator('.about-label').allTextContents();
      assert.deepEqual(labels, ['Version', 'Channel', 'Git Commit', 'Build Time', 'System']);
      assert.equal(await textOf(about.locator('tr', { hasText: 'Channel' }).locator('.channel-badge')), 'STABLE');
      await about.getByRole('button', { name: 'Close' }).click();

      await page.locator('.update-dismiss').click();
      await page.locator('.update-available-btn').waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => sessionStorage.getItem('korvel-update-dismissed')), 'v1.5.0');
      assert.deepEqual(await page.evaluate(() => window.__fakeShell.opened), ['https://korvel.app/'], 'dismissing opens nothing');

      await page.reload();
      await page.locator('.sidebar-footer .version', { hasText: 'v1.4.0' }).waitFor();
      await page.waitForFunction(() => window.__fakeShell.calls.filter(([n]) => n === 'get_app_version' || n === 'check_for_update').length === 2);
      await rendered(page);
      assert.equal(await page.getByTestId('update-dialog').count(), 0, 'a dismissed version is not offered again');
      assert.equal(await page.locator('.update-available-btn').count(), 0);
    });
  });

  test('a newer release than the dismissed one is offered again', async () => {
    const shell = { answers: { get_app_version: { value: stableVersion }, check_for_update: { value: updateAnswer('v1.5.1') } } };
    await withInterface({ shell, session: { 'korvel-update-dismissed': 'v1.5.0' } }, async (page) => {
      assert.match(await textOf(page.getByTestId('update-dialog').locator('p')), /v1\.5\.1/);
    });
  });

  test('a dev build shows the pre-release notice but no channel badge', async () => {
    const dev = { ...stableVersion, channel: 'dev', preRelease: 'dev', fullString: '1.4.0-dev+abc' };
    const shell = { answers: { get_app_version: { value: dev }, check_for_update: { reject: 'offline' } } };
    await withInterface({ shell }, async (page) => {
      await page.getByTestId('beta-notice').waitFor();
      assert.equal(await textOf(page.locator('.sidebar-footer .version')), 'v1.4.0-dev');
      assert.equal(await page.locator('.sidebar-footer .channel-badge').count(), 0);
      assert.equal(await page.getByTestId('update-dialog').count(), 0);
    });
  });

  test('an About request made before the version is known opens once it arrives', async () => {
    const shell = { answers: { get_app_version: { value: stableVersion } }, held: ['get_app_version'] };
    await withInterface({ shell }, async (page) => {
      await page.waitForFunction(() => window.__fakeShell.listening().includes('show-about'));
      await page.evaluate(() => window.__fakeShell.emit('show-about'));
      await rendered(page);
      assert.equal(await page.getByTestId('about-dialog').count(), 0);
      assert.equal(await textOf(page.locator('.sidebar-footer .version')), 'v—');
      await page.evaluate(() => window.__fakeShell.release('get_app_version'));
      await page.getByTestId('about-dialog').waitFor();
    });
  });

  test('a failed version call leaves the footer at "v—" and opens no notice', async () => {
    const shell = { answers: { get_app_version: { reject: 'poisoned lock: another task failed inside' } } };
    await withInterface({ shell, allowConsole: /Failed to get app version/ }, async (page) => {
      await page.waitForFunction(() => window.__fakeShell.calls.filter(([n]) => n === 'get_app_version' || n === 'check_for_update').length === 2);
      await rendered(page);
      assert.equal(await textOf(page.locator('.sidebar-footer .version')), 'v—');
      await page.locator('.sidebar-footer .version').click();
      assert.equal(await page.locator('.dialog-overlay').count(), 0);
    });
  });

  test('text from outside is shown as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const version = { ...stableVersion, channel: 'beta', fullString: `1.4.0-${hostile}`, gitHash: `<b>${hostile}</b>` };
    const shell = {
      answers: { get_app_version: { value: version }, check_for_update: { value: updateAnswer(`<i>v9</i>${hostile}`) } },
    };
    await withInterface({ shell }, async (page) => {
      await page.getByTestId('update-dialog').waitFor();
      assert.match(await textOf(page.getByTestId('update-dialog').locator('p')), /<i>v9<\/i><img src=x/);
      await page.getByTestId('beta-notice').getByRole('button').click();
      await page.getByTestId('update-dialog').locator('.dialog-close').click();
      await page.locator('.sidebar-footer .version').click();
      await page.getByTestId('about-dialog').waitFor();
      assert.equal(await textOf(page.getByTestId('about-dialog').locator('tr', { hasText: 'Git Commit' }).locator('code')), `<b>${hostile}</b>`);
      assert.equal(await page.locator('#root img, #root b, #root i').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
  });
});

describe('test harness', () => {
  test('a page error or a policy violation fails a test', async () => {
    const opened = await openInterface(env, {});
    await opened.page.evaluate(() => {
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.head.append(inline);
      setTimeout(() => {
        window.__boomThrown = true;
        throw new Error('boom');
      });
    });
    // The page's error reaches the test before the answer of a later look into the page.
    await opened.page.waitForFunction(() => window.__boomThrown === true);
    assert.equal(await opened.page.evaluate(() => window.__inlineRan), undefined, 'the policy blocks inline scripts');
    await assert.rejects(opened.finish(), (e) => {
      assert.match(e.message, /page error: boom/);
      assert.match(e.message, /policy/);
      return true;
    });
  });
});
