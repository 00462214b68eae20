// Takes screenshots of the interface shell and its dialogs in both languages,
// for a person to look at: node tests/screenshots.mjs [output folder].
import { mkdir, mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launchChromium } from './support/chromium.mjs';
import { openInterface } from './support/page.mjs';
import { DIST } from './support/dist.mjs';
import { appSettings } from './support/samples.mjs';
import { startServer } from './support/server.mjs';

const out = process.argv[2] ? resolve(process.argv[2]) : await mkdtemp(join(tmpdir(), 'korvel-ui-shots-'));
await mkdir(out, { recursive: true });

const env = {
  server: await startServer(DIST),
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

// The jobs view, the new-offload dialog and its start flow, live cards and the volumes view.
const ok = (data) => ({ value: { success: true, data, error: null, errorInfo: null } });
const GB = 1024 ** 3;
const conflictsAnswer = [
  {
    relPath: 'A001C003_260312_R2EC.mov',
    sourceSize: 6.5 * GB,
    sourceModified: '2026-03-12 08:14:02',
    destPath: '/media/dit/RAID_SHUTTLE_A/Day_03/A001C003_260312_R2EC.mov',
    destSize: 6.5 * GB,
    destModified: '2026-03-12 09:01:44',
    sameSize: true,
    sameHash: true,
    sourceHash: '9f2c41d07be3a865',
    destHash: '9f2c41d07be3a865',
  },
  {
    relPath: 'A001C004_260312_R2EC.mov',
    sourceSize: 4.25 * GB,
    sourceModified: '2026-03-12 08:20:11',
    destPath: '/media/dit/RAID_SHUTTLE_A/Day_03/A001C004_260312_R2EC.mov',
    destSize: 1.1 * GB,
    destModified: '2026-03-12 09:02:10',
    sameSize: false,
    sameHash: null,
    sourceHash: null,
    destHash: null,
  },
];
const stableVersion = {
  value: {
    version: '1.4.0',
    preRelease: null,
    buildMeta: null,
    channel: 'stable',
    fullString: '1.4.0',
    gitHash: null,
    buildTime: null,
  },
};
const flowShell = {
  answers: {
    get_app_version: stableVersion,
    list_jobs: ok([]),
    scan_source_size: ok({ totalFiles: 48, totalBytes: 500e9 }),
    preflight_check: ok([
      { path: '/media/dit/T7_SHUTTLE_02/Day_03', availableBytes: 300e9, requiredBytes: 500e9, deficitBytes: 200e9 },
    ]),
    detect_conflicts: ok(conflictsAnswer),
  },
  dialogs: ['/media/dit/A001R2EC', '/media/dit/RAID_SHUTTLE_A/Day_03', '/media/dit/T7_SHUTTLE_02/Day_03'],
};

async function fillDialog(page) {
  await page.getByTestId('new-offload-button').click();
  const dialog = page.getByTestId('new-offload-dialog');
  await dialog.getByTestId('offload-name').fill('Day 3 · A-Cam · A001');
  await dialog.getByTestId('offload-browse-source').click();
  await dialog.getByTestId('offload-add-dest').click();
  await dialog.getByTestId('offload-add-dest').click();
  await dialog.getByTestId('offload-cascade').check();
  await dialog.getByTestId('offload-generate-proxies').check();
  await dialog.locator('.algo-chip', { hasText: 'XXH128' }).click();
}

const emit = (page, jobId, event) =>
  page.evaluate(([id, e]) => window.__fakeShell.emit('offload-event', { jobId: id, event: e }), [jobId, event]);

async function runningCards(page) {
  const MB = 1024 ** 2;
  await emit(page, 'job-b007', { type: 'phaseChanged', phase: 'PreFlight', message: '', name: 'Day 3 · B-Cam · B007' });
  await emit(page, 'job-b007', { type: 'complete', totalFiles: 24, totalBytes: 120 * GB, durationSecs: 402.6, mhlPaths: ['/x/ascmhl/0001.mhl'], failedFiles: 0 });
  await emit(page, 'job-c002', { type: 'phaseChanged', phase: 'PreFlight', message: '', name: 'Day 3 · C-Cam · C002' });
  await emit(page, 'job-c002', { type: 'complete', totalFiles: 64, totalBytes: 256 * GB, durationSecs: 905, mhlPaths: [], failedFiles: 2 });
  await page.clock.fastForward(60000);
  await emit(page, 'job-a001', { type: 'phaseChanged', phase: 'PreFlight', message: 'Scanning source', name: 'Day 3 · A-Cam · A001' });
  await emit(page, 'job-a001', { type: 'phaseChanged', phase: 'SourceVerify', message: 'Hashing source' });
  let bytes = 0;
  const total = 96 * 1024 * MB;
  const rates = [620, 655, 640, 610, 668, 672, 650, 630];
  let elapsed = 0;
  await emit(page, 'job-a001', { type: 'jobProgress', completedFiles: 0, totalFiles: 48, completedBytes: 0, totalBytes: total, phase: 'SourceVerify', elapsedSecs: 0.5, message: '' });
  for (const rate of rates) {
    await page.clock.fastForward(2100);
    elapsed += 2.1;
    bytes += rate * MB * 2.1;
    await emit(page, 'job-a001', { type: 'jobProgress', completedFiles: Math.floor(bytes / total * 48), totalFiles: 48, completedBytes: bytes, totalBytes: total, phase: 'SourceVerify', elapsedSecs: elapsed, message: '' });
  }
  await emit(page, 'job-a001', { type: 'phaseChanged', phase: 'Copying', message: 'Copying to 2 destinations' });
  bytes = 0;
  await emit(page, 'job-a001', { type: 'jobProgress', completedFiles: 0, totalFiles: 48, completedBytes: 0, totalBytes: total, phase: 'Copying', elapsedSecs: elapsed, message: '' });
  for (const rate of [410, 455, 470, 430, 462, 480, 475, 468, 452, 471]) {
    await page.clock.fastForward(2100);
    elapsed += 2.1;
    bytes += rate * MB * 2.1;
    await emit(page, 'job-a001', { type: 'jobProgress', completedFiles: Math.floor(bytes / total * 48), totalFiles: 48, completedBytes: bytes, totalBytes: total, phase: 'Copying', elapsedSecs: elapsed, message: '' });
  }
  await emit(page, 'job-a001', { type: 'fileCopyStarted', relPath: 'A001R2EC/A001C007_260312_R2EC.mov' });
  await emit(page, 'job-a001', { type: 'warning', message: 'Copy failed for A001R2EC/A001C005_260312_R2EC.mov: Input/output error (os error 5)' });
  await page.locator('[data-job-id="job-a001"]').getByTestId('card-expand').click();
}

const historyRow = (id, name, status, totalTasks, completedTasks, failedTasks, totalBytes, share) => ({
  id,
  name,
  status,
  sourcePath: `/media/dit/${name.split(' · ').pop()}`,
  totalTasks,
  completedTasks,
  failedTasks,
  totalBytes,
  copiedBytes: Math.round(totalBytes * share),
  progressPercent: share * 100,
});
const tall = { width: 1440, height: 900 };
const jobsShell = {
  answers: {
    get_app_version: stableVersion,
    list_jobs: ok([
      historyRow('4a8c2e6f-a012-4d3b-9f1e-5c7a3b8d1f66', 'Day 2 · A-Cam · A012', 'completed', 88, 88, 0, 352 * GB, 1),
      historyRow('9e1f3c5a-a013-4b2d-8e7f-1a4c6d9b2e55', 'Day 2 · A-Cam · A013', 'terminated', 80, 30, 0, 320 * GB, 0.38),
    ]),
  },
};

const wide = { width: 1600, height: 800 };
const logShell = {
  answers: {
    ...jobsShell.answers,
    get_error_log: ok([
      { id: 3, timestamp: '2026-03-12 09:14:02', errorCode: 'E1003', severity: 'critical', category: 'IO', module: 'korvel::workflow', message: 'Insufficient disk space on /media/dit/T7_SHUTTLE_01: need 352.0 GB, have 120.4 GB', jobId: '4a8c2e6f-a012', resolved: false },
      { id: 2, timestamp: '2026-03-12 08:02:40', errorCode: 'E1101', severity: 'error', category: 'HASH', module: 'korvel::workflow', message: 'Hash mismatch for A012C004.mov', jobId: '4a8c2e6f-a012', resolved: false },
      { id: 1, timestamp: '2026-03-11 18:30:00', errorCode: 'E1704', severity: 'warning', category: 'SYSTEM', module: 'korvel::commands', message: 'Cancelled by user', jobId: null, resolved: true },
    ]),
    get_error_log_summary: ok({ total: 3, critical: 1, error: 1, warning: 1, info: 0, unresolved: 2 }),
    get_settings: ok(appSettings()),
  },
};

for (const [lang, locale] of [
  ['en', 'en-US'],
  ['zh', 'zh-CN'],
]) {
  const acknowledged = { 'korvel-beta-dismissed': '1' };
  await shoot(`jobs-${lang}`, { locale, session: acknowledged });
  await shoot(`new-offload-${lang}`, { locale, session: acknowledged, shell: flowShell, viewport: tall }, async (page) => {
    await fillDialog(page);
    await page.getByTestId('new-offload-dialog').locator('.dialog-body').evaluate((body) => body.scrollTo(0, 0));
  });
  await shoot(`space-check-${lang}`, { locale, session: acknowledged, shell: flowShell }, async (page) => {
    await fillDialog(page);
    await page.getByTestId('offload-start').click();
  });
  await shoot(`conflicts-${lang}`, { locale, session: acknowledged, shell: flowShell }, async (page) => {
    await fillDialog(page);
    await page.getByTestId('offload-start').click();
    await page.getByTestId('space-proceed').click();
    await page.getByTestId('conflicts-dialog').waitFor();
  });
  await shoot(`live-cards-${lang}`, { locale, session: acknowledged, shell: jobsShell, viewport: tall, clock: new Date('2026-03-12T09:00:00Z') }, runningCards);
  await shoot(`source-released-${lang}`, { locale, session: acknowledged, shell: jobsShell }, (page) =>
    emit(page, 'job-a001', { type: 'sourceReleased', sourcePath: '/media/dit/A001R2EC' }),
  );
  await shoot(`volumes-${lang}`, { locale, session: acknowledged }, (page) => page.locator('.nav-item').nth(1).click());
  await shoot(`presets-${lang}`, { locale, session: acknowledged, viewport: tall }, async (page) => {
    await page.locator('.nav-item').nth(2).click();
    await page.getByTestId('preset-card').first().click();
    await page.getByTestId('preset-generate-proxies').check({ force: true });
  });
  await shoot(`reports-${lang}`, { locale, session: acknowledged, viewport: tall }, async (page) => {
    await page.locator('.nav-item').nth(3).click();
    await page.getByTestId('report-detail').first().click();
    await page.getByTestId('report-job-detail').waitFor();
  });
  await shoot(`rushes-log-${lang}`, { locale, session: acknowledged, viewport: wide }, async (page) => {
    await page.locator('.nav-item').nth(4).click();
    await page.getByTestId('rushes-row').first().waitFor();
  });
  await shoot(`mhl-verify-${lang}`, { locale, session: acknowledged }, async (page) => {
    await page.locator('.nav-item').nth(5).click();
    await page.getByTestId('mhl-select-folder').click();
    await page.getByTestId('mhl-verify').click();
    await page.getByTestId('mhl-issues').waitFor();
  });
  await shoot(`settings-${lang}`, { locale, session: acknowledged, viewport: tall }, async (page) => {
    await page.locator('.nav-item').nth(6).click();
    await page.getByTestId('settings-save').waitFor();
  });
  await shoot(`system-log-${lang}`, { locale, session: acknowledged, shell: logShell, viewport: tall }, async (page) => {
    await page.locator('.nav-item').nth(6).click();
    await page.getByTestId('log-row').first().scrollIntoViewIfNeeded();
  });
  await shoot(`preset-name-${lang}`, { locale, session: acknowledged, shell: jobsShell }, async (page) => {
    await page.getByTestId('row-expand').first().click();
    await page.getByTestId('row-save-preset').first().click();
  });
}

await env.chromium.close();
await env.server.close();
for (const file of shots) console.log(file);
