// Browser tests of the presets, reports, rushes-log, MHL verification and
// settings views and the system log panel, against the built interface in
// Debian's Chromium with a stand-in for the shell's bridge object (answers,
// chooser queues and a recorded clipboard), and of the jobs view's own
// preset-name dialog and live-card ends.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { callsOf, failed, holdClock, ok, rendered, suiteEnvironment, until, withInterface as withInterfaceIn } from './support/harness.mjs';
import { textOf } from './support/page.mjs';
import { appSettings } from './support/samples.mjs';

const env = suiteEnvironment();
const withInterface = (options, body) => withInterfaceIn(env, options, body);

const stableVersion = { version: '1.4.0', preRelease: null, buildMeta: null, channel: 'stable', fullString: '1.4.0', gitHash: null, buildTime: null };

/** A fake shell with the answers every page asks for at start, plus the test's own. */
function shell({ answers = {}, ...rest } = {}) {
  return {
    answers: { get_app_version: { value: stableVersion }, list_jobs: ok([]), get_settings: ok(appSettings()), list_presets: ok([]), ...answers },
    ...rest,
  };
}

const openView = async (page, label) => {
  await page.locator('.nav-item', { hasText: label }).click();
};
const lastCall = async (page, name) => (await callsOf(page, name)).at(-1);

// ------------------------------------------------------------------ presets

const preset = (id, name, extra = {}) => ({
  id, name, description: '', hashAlgorithms: ['XXH64', 'SHA256'], generateProxies: false,
  proxyConfig: { format: 'H264', width: 1920, burnTimecode: true, crf: 24 }, autoExportReport: false,
  sourceVerify: true, postVerify: true, generateMhl: true, bufferSize: 4194304, maxRetries: 3, cascade: false,
  defaultDestPaths: [], createdAt: '2026-03-01T00:00:00Z', updatedAt: '2026-03-01T00:00:00Z', ...extra,
});

describe('presets view', () => {
  test('creates, duplicates and deletes presets through the editor', async () => {
    const aCam = preset('p-1', 'A-Cam', { cascade: true, description: 'Daily' });
    await withInterface(
      {
        shell: shell({
          answers: { list_presets: ok([aCam]), create_preset: ok(aCam), delete_preset: ok(true) },
          dialogs: ['/media/dit/RAID', '/media/dit/RAID/', '/media/dit/T7'],
        }),
      },
      async (page) => {
        await openView(page, 'Presets');
        const card = page.getByTestId('preset-card');
        await card.waitFor();
        assert.deepEqual(await card.locator('.preset-badge').allTextContents(), ['Cascade', 'MHL']);

        // A blank name is refused before anything is sent.
        await page.getByTestId('preset-new').click();
        const editor = page.getByTestId('preset-editor');
        await editor.getByTestId('preset-name').fill('   ');
        await editor.getByTestId('preset-save').click();
        assert.equal(await textOf(page.getByTestId('presets-error').locator('span')), 'Preset name is required');
        assert.equal((await callsOf(page, 'create_preset')).length, 0);

        // The last algorithm stays chosen; MD5 goes to the end; a folder is listed once.
        await editor.getByTestId('preset-name').fill('B-Cam');
        await editor.locator('.algo-chip', { hasText: 'XXH64' }).click();
        await editor.locator('.algo-chip', { hasText: 'SHA-256' }).click();
        await editor.locator('.algo-chip', { hasText: 'MD5' }).click();
        for (let i = 0; i < 3; i += 1) await editor.getByTestId('preset-add-dest').click();
        await until(async () => (await editor.getByTestId('preset-dest').count()) === 2, 'two destinations');
        await editor.getByTestId('preset-save').click();
        await until(async () => (await page.getByTestId('preset-editor').count()) === 0, 'the editor to close');
        const created = (await lastCall(page, 'create_preset')).presetData;
        assert.deepEqual(created.hashAlgorithms, ['SHA256', 'MD5']);
        assert.deepEqual(created.defaultDestPaths, ['/media/dit/RAID', '/media/dit/T7']);
        assert.equal(created.id, '');
        assert.equal((await callsOf(page, 'list_presets')).length, 2);

        // Duplicate opens a new record; neither card button opens the card itself.
        await card.getByTestId('preset-duplicate').click();
        assert.equal(await editor.getByTestId('preset-name').inputValue(), 'A-Cam (Copy)');
        assert.equal(await textOf(editor.locator('h2')), 'New Preset');
        assert.equal(await page.locator('.preset-card--active').count(), 0);
        await editor.getByTestId('preset-cancel').click();

        // Deleting the preset that is open closes the editor.
        await card.click();
        assert.equal(await textOf(editor.locator('h2')), 'Edit Preset');
        await card.getByTestId('preset-delete').click();
        await until(async () => (await page.getByTestId('preset-editor').count()) === 0, 'the editor to close after delete');
        assert.deepEqual(await lastCall(page, 'delete_preset'), { presetId: 'p-1' });
      },
    );
  });

  test('says that a damaged presets file blocks the presets, and moves it aside', async () => {
    const told = 'The presets file "/home/dit/.local/share/app.korvel.desktop/presets.json" is damaged (Failed to parse presets JSON: line 1)';
    const aCam = preset('p-1', 'A-Cam');
    await withInterface(
      {
        shell: shell({
          queues: { list_presets: [{ reject: told }], move_presets_aside: [failed('Cannot move it aside: busy'), ok('/x/presets.json.damaged-20261216-010000')] },
          answers: { list_presets: ok([aCam]) },
        }),
      },
      async (page) => {
        await openView(page, 'Presets');
        assert.equal(await textOf(page.getByTestId('presets-unreadable').locator('span')), told);
        await page.getByTestId('presets-move-aside').click();
        assert.equal(await textOf(page.getByTestId('presets-error').locator('span')), 'Cannot move it aside: busy');
        await page.getByTestId('presets-move-aside').click();
        await page.getByTestId('preset-card').waitFor();
        assert.equal(await page.getByTestId('presets-unreadable').count(), 0);
        assert.equal((await callsOf(page, 'move_presets_aside')).length, 2);
      },
    );
  });

  test('keeps the editor and the input when a save fails', async () => {
    await withInterface(
      { shell: shell({ answers: { list_presets: ok([preset('p-1', 'A-Cam')]), update_preset: failed('') } }) },
      async (page) => {
        await openView(page, 'Presets');
        await page.getByTestId('preset-card').click();
        await page.getByTestId('preset-name').fill('A-Cam 2');
        await page.getByTestId('preset-save').click();
        assert.equal(await textOf(page.getByTestId('presets-error').locator('span')), 'Failed to save preset');
        assert.equal(await page.getByTestId('preset-name').inputValue(), 'A-Cam 2');
      },
    );
  });
});

// ------------------------------------------------------------------ reports

const dayReport = (date, jobs) => ({
  date, jobs, totalFiles: jobs.length * 10, totalBytes: 5e9, totalJobs: jobs.length, completedJobs: jobs.length, failedJobs: 0,
});
const summary = (jobId, jobName, status = 'completed') => ({
  jobId, jobName, status, sourcePath: '/media/card', totalFiles: 10, completedFiles: 10, failedFiles: 0, totalBytes: 5e9, completedBytes: 5e9, createdAt: '',
});
const jobReport = (jobId, tasks) => ({ summary: summary(jobId, 'A001'), tasks, destPaths: ['/media/raid'] });
const task = (name, hashes = {}) => ({
  sourcePath: `/media/card/${name}`, destPath: `/media/raid/${name}`, fileSize: 1536, status: 'completed',
  hashXxh64: null, hashSha256: null, hashMd5: null, hashXxh128: null, hashXxh3: null, ...hashes,
});

describe('reports view', () => {
  // ask each time × export folder × what the save chooser answers
  const cases = [
    { name: 'folder set, not asking: written there without a dialog', report: { askPathEachTime: false, defaultExportPath: '/srv/reports/', exportFormat: 'txt' }, saves: [], dialogs: 0, sent: { format: 'txt', outputPath: '/srv/reports/korvel-day-report-2025-03-01.txt' } },
    { name: 'no folder, not asking: the dialog still opens', report: { askPathEachTime: false, defaultExportPath: '' }, saves: ['/home/dit/day.html'], dialogs: 1, sent: { format: 'html', outputPath: '/home/dit/day.html' } },
    { name: 'folder set, asking: the dialog opens', report: { askPathEachTime: true, defaultExportPath: '/srv/reports' }, saves: ['/home/dit/a.report'], dialogs: 1, sent: { format: 'html', outputPath: '/home/dit/a.report' } },
    { name: 'a chosen .txt file is written as text', report: { askPathEachTime: true, exportFormat: 'html' }, saves: ['/home/dit/day.txt'], dialogs: 1, sent: { format: 'txt', outputPath: '/home/dit/day.txt' } },
    { name: 'a cancelled dialog exports nothing', report: { askPathEachTime: true }, saves: [null], dialogs: 1, sent: null },
  ];
  for (const c of cases) {
    test(`export of the day report: ${c.name}`, async () => {
      await withInterface(
        {
          shell: shell({
            answers: {
              get_settings: ok(appSettings({ report: c.report })),
              get_report_dates: ok(['2025-03-01']),
              get_day_report: ok(dayReport('2025-03-01', [summary('3f2a9c1e-77', 'A001')])),
              export_day_report: ok(c.sent?.outputPath ?? ''),
            },
            saves: c.saves,
          }),
        },
        async (page) => {
          await openView(page, 'Reports');
          await page.getByTestId('report-day').waitFor();
          await page.getByTestId('report-export-day').click();
          await until(async () => (await page.getByTestId('report-export-day').textContent()) === 'Export Report', 'the export to end');
          const saveCalls = await page.evaluate(() => window.__fakeShell.saveCalls);
          assert.equal(saveCalls.length, c.dialogs);
          if (c.dialogs) {
            assert.equal(saveCalls[0].defaultPath, 'korvel-day-report-2025-03-01.' + (c.report.exportFormat ?? 'html'));
            assert.deepEqual(saveCalls[0].filters.map((f) => f.name), ['HTML', 'Text']);
          }
          const sent = await callsOf(page, 'export_day_report');
          if (c.sent === null) {
            assert.equal(sent.length, 0);
            assert.equal(await page.getByTestId('reports-success').count(), 0);
            assert.equal(await page.getByTestId('reports-error').count(), 0);
          } else {
            assert.deepEqual(sent, [{ date: '2025-03-01', ...c.sent }]);
            assert.equal(await textOf(page.getByTestId('reports-success').locator('span')), `Report saved to: ${c.sent.outputPath}`);
          }
        },
      );
    });
  }

  test('names a job export after the start of its id and shows the failure text', async () => {
    await withInterface(
      {
        shell: shell({
          answers: {
            get_report_dates: ok(['2025-03-01']),
            get_day_report: ok(dayReport('2025-03-01', [summary('3f2a9c1e-77', 'A001')])),
            export_job_report: failed(''),
          },
          saves: ['/tmp/x.html'],
        }),
      },
      async (page) => {
        await openView(page, 'Reports');
        await page.getByTestId('report-export-job').click();
        await page.getByTestId('reports-error').waitFor();
        assert.equal((await page.evaluate(() => window.__fakeShell.saveCalls))[0].defaultPath, 'korvel-job-report-3f2a9c1e.html');
        assert.equal(await textOf(page.getByTestId('reports-error').locator('span')), 'Export failed');
      },
    );
  });

  test('shows only the digest columns a job has, and copies a digest with a passing note', async () => {
    const digest = 'a1b2c3d4e5f60718293a4b5c6d7e8f90';
    await withInterface(
      {
        shell: shell({
          answers: {
            get_report_dates: ok(['2025-03-01']),
            get_day_report: ok(dayReport('2025-03-01', [summary('job-1', 'A001')])),
            get_job_report: ok(jobReport('job-1', [task('c1.mov', { hashXxh64: digest, hashSha256: 'ff' }), task('c2.mov', { hashXxh64: 'abc' })])),
          },
        }),
      },
      async (page) => {
        await openView(page, 'Reports');
        await page.getByTestId('report-detail').click();
        const detail = page.getByTestId('report-job-detail');
        await detail.waitFor();
        assert.deepEqual(await detail.locator('thead th').allTextContents(), ['File', 'Destination', 'Size', 'Status', 'XXH64', 'SHA-256']);
        const cells = detail.getByTestId('report-hash');
        assert.equal(await cells.first().textContent(), 'a1b2c3d4e5f60718…');
        assert.equal(await cells.nth(2).textContent(), 'abc…');
        assert.equal(await detail.locator('td[title="/media/card/c1.mov"]').textContent(), 'c1.mov');
        await cells.first().click();
        await detail.getByTestId('report-hash-copied').waitFor();
        assert.deepEqual(await page.evaluate(() => window.__fakeShell.clipboard), [digest]);
        await cells.nth(2).click();
        await until(async () => (await detail.getByTestId('report-hash-copied').count()) === 1 && (await cells.first().getByTestId('report-hash-copied').count()) === 0, 'the note to move');
        await until(async () => (await detail.getByTestId('report-hash-copied').count()) === 0, 'the note to pass');
        // Detail pressed again on the open job closes it.
        await page.getByTestId('report-detail').click();
        await until(async () => (await page.getByTestId('report-job-detail').count()) === 0, 'the detail to close');
      },
    );
  });

  // One file of a two-drive job is two copies: the detail tells each copy's
  // destination folder apart, and the history's counts say they count copies.
  for (const c of [
    { locale: 'en-US', nav: 'Reports', day: ['Total Jobs', 'Total Copies', 'Total Data (all copies)', 'Completed'], detail: ['Copies', 'Completed', 'failed', 'Total Data (all copies)'], copiesColumn: 'Copies' },
    { locale: 'zh-CN', nav: '报告', day: ['任务总数', '拷贝总数', '总数据量（全部拷贝）', '已完成'], detail: ['拷贝', '已完成', '失败', '总数据量（全部拷贝）'], copiesColumn: '拷贝' },
  ]) {
    test(`names the destination folder of each copy and labels copies as copies (${c.locale})`, async () => {
      const copy = (drive, rel) => ({
        sourcePath: `/media/CARD/${rel}`, destPath: `/media/${drive}/DAY2/${rel}`, fileSize: 1536, status: 'completed',
        hashXxh64: null, hashSha256: null, hashMd5: null, hashXxh128: null, hashXxh3: null,
      });
      const tasks = [copy('BACKUP_A', 'A001/C0001.MOV'), copy('BACKUP_B', 'A001/C0001.MOV'), copy('BACKUP_A', 'NOTES.txt'), copy('BACKUP_B', 'NOTES.txt')];
      const job = { ...summary('job-2', 'A001'), sourcePath: '/media/CARD', totalFiles: 4, completedFiles: 4 };
      await withInterface(
        {
          locale: c.locale,
          shell: shell({
            answers: {
              get_report_dates: ok(['2025-03-01']),
              get_day_report: ok(dayReport('2025-03-01', [job])),
              get_job_report: ok({ summary: job, tasks, destPaths: ['/media/BACKUP_A/DAY2/A001', '/media/BACKUP_B/DAY2/A001'] }),
            },
          }),
        },
        async (page) => {
          await openView(page, c.nav);
          await page.getByTestId('report-day').waitFor();
          assert.deepEqual(await page.locator('.report-stats .report-stat-label').allTextContents(), c.day);
          const jobsTable = page.locator('.settings-section', { has: page.getByTestId('report-job') });
          assert.equal((await jobsTable.locator('thead th').allTextContents())[2], c.copiesColumn);
          await page.getByTestId('report-detail').click();
          const detail = page.getByTestId('report-job-detail');
          await detail.waitFor();
          assert.deepEqual(await detail.locator('.report-stats .report-stat-label').allTextContents(), c.detail);
          const dests = detail.getByTestId('report-task-dest');
          assert.deepEqual(await dests.allTextContents(), ['/media/BACKUP_A/DAY2', '/media/BACKUP_B/DAY2', '/media/BACKUP_A/DAY2', '/media/BACKUP_B/DAY2']);
          assert.deepEqual(await dests.evaluateAll((cells) => cells.map((d) => d.title)), tasks.map((t) => t.destPath));
        },
      );
    });
  }

  test('drops a day report or job detail that arrives for a day no longer selected', async () => {
    await withInterface(
      {
        shell: shell({
          answers: { get_report_dates: ok(['2025-03-02', '2025-03-01']), get_job_report: ok(jobReport('job-a', [task('a.mov')])) },
          queues: { get_day_report: [ok(dayReport('2025-03-02', [summary('job-a', 'Day two')])), ok(dayReport('2025-03-01', [summary('job-b', 'Day one')])), ok(dayReport('2025-03-02', [summary('job-a', 'Day two')]))] },
          held: ['get_day_report', 'get_job_report'],
        }),
      },
      async (page) => {
        await openView(page, 'Reports');
        await page.getByTestId('report-date').waitFor();
        await until(async () => (await callsOf(page, 'get_day_report')).length === 1, 'the first day report call');
        await page.getByTestId('report-date').selectOption('2025-03-01');
        await until(async () => (await callsOf(page, 'get_day_report')).length === 2, 'the second day report call');
        await page.evaluate(() => window.__fakeShell.releaseLast('get_day_report'));
        await page.getByTestId('report-day').waitFor();
        await page.evaluate(() => window.__fakeShell.release('get_day_report'));
        await rendered(page);
        assert.equal(await page.getByTestId('report-day').getAttribute('data-date'), '2025-03-01');
        assert.match(await textOf(page.getByTestId('report-day').locator('h3')), /2025-03-01/);
        assert.deepEqual(await page.getByTestId('report-job').evaluateAll((rows) => rows.map((r) => r.dataset.jobId)), ['job-b']);

        // A detail asked for under one day is not opened under the next.
        await page.getByTestId('report-detail').click();
        await page.getByTestId('report-date').selectOption('2025-03-02');
        await page.evaluate(() => window.__fakeShell.release('get_day_report'));
        await until(async () => (await page.getByTestId('report-day').getAttribute('data-date')) === '2025-03-02', 'the second day');
        await page.evaluate(() => window.__fakeShell.release('get_job_report'));
        await rendered(page);
        assert.equal(await page.getByTestId('report-job-detail').count(), 0);
      },
    );
  });

  test('shows the empty state when there is no history', async () => {
    await withInterface({ shell: shell({ answers: { get_report_dates: ok([]) } }) }, async (page) => {
      await openView(page, 'Reports');
      await page.getByText('No reports yet').waitFor();
      assert.equal(await page.getByTestId('report-export-day').count(), 0);
    });
  });
});

// ------------------------------------------------------------------ rushes log

const entry = (extra = {}) => ({
  jobId: 'job-1', jobName: 'A001', reelName: 'A014', cameraBrand: 'ARRI', cameraModel: '', clipCount: 3,
  firstClip: 'A014C001.mov', lastClip: 'A014C003.mov', sourcePath: '/media/card/A014', totalSize: 1073741824,
  totalFiles: 3, completedFiles: 3, failedFiles: 0, videoFiles: 3, audioFiles: 0, imageFiles: 0, otherFiles: 0,
  videoSize: 1073741824, audioSize: 0, imageSize: 0, otherSize: 0, durationSeconds: 3599.6, avgSpeedMbps: 171.06,
  backupStatus: 'Verified', mhlVerified: true, proxyStatus: 'None', destPaths: ['/media/raid/Day1', '/media/t7/Day1'],
  startedAt: '', completedAt: '', resolution: '', frameRate: '25', codec: null, colorSpace: null, timecodeRange: null,
  thumbnailPath: null, ...extra,
});
const rushes = (date, entries) => ({
  generatedAt: '', shootDate: date, entries,
  summary: { totalReels: entries.length, totalClips: 3, totalFiles: 3, totalSize: 1023, videoFiles: 3, audioFiles: 0, imageFiles: 0, otherFiles: 0, totalDurationSeconds: 0, camerasUsed: [] },
});
const todayUtc = () => new Date().toISOString().slice(0, 10);

describe('rushes-log view', () => {
  test('shows a row with its value texts and exports and copies in the interface language', async () => {
    await withInterface(
      {
        local: { 'korvel-locale': 'zh' },
        shell: shell({
          answers: { get_rushes_log: ok(rushes(todayUtc(), [entry()])), copy_rushes_log_clipboard: ok('卷\tA014') },
          queues: { export_rushes_log: [ok('/home/dit/r.csv'), ok('/home/dit/r.pdf'), failed('Cannot write /home/dit/r.pdf')] },
          saves: [null, '/home/dit/r.csv', '/home/dit/r.pdf', '/home/dit/r.pdf'],
        }),
      },
      async (page) => {
        await openView(page, '拍摄日志');
        const row = page.getByTestId('rushes-row');
        await row.waitFor();
        const cells = await row.locator('td').allTextContents();
        assert.deepEqual(cells.slice(1, 12), ['A014', 'ARRI', '3', 'A014C001.mov', 'A014C003.mov', '1.0 GB', '1h 0m', '171.1 MB/s', 'Verified', '✓', cells[11]]);
        // Two drives holding folders of one name are told apart by their drive.
        assert.deepEqual(cells.slice(12), ['—', '25', '—', 'raid/Day1, t7/Day1']);
        assert.equal(await row.getByTestId('rushes-thumb-placeholder').count(), 1);
        assert.equal(await page.locator('.rushes-stat-value').nth(2).textContent(), '1023 B');
        assert.equal(await page.locator('.rushes-stat-value').nth(3).textContent(), '—');
        assert.deepEqual(await page.locator('.rushes-log-actions button').allTextContents(), ['复制到剪贴板', '导出 CSV', '导出 TSV', '导出 Excel', '导出 PDF']);

        // A cancelled export leaves no banner; the next one goes out with the Chinese labels.
        await page.getByTestId('rushes-export-csv').click();
        await until(async () => (await page.evaluate(() => window.__fakeShell.saveCalls.length)) === 1, 'the first dialog');
        await until(async () => !(await page.getByTestId('rushes-export-csv').isDisabled()), 'the buttons back');
        assert.equal(await page.getByTestId('rushes-success').count(), 0);
        await page.getByTestId('rushes-export-csv').click();
        await page.getByTestId('rushes-success').waitFor();
        const save = (await page.evaluate(() => window.__fakeShell.saveCalls))[1];
        assert.equal(save.defaultPath, `rushes-log-${todayUtc()}.csv`);
        assert.deepEqual(save.filters, [{ name: 'CSV', extensions: ['csv'] }]);
        assert.deepEqual(await lastCall(page, 'export_rushes_log'), { date: todayUtc(), format: 'csv', outputPath: '/home/dit/r.csv', locale: 'zh' });

        // The PDF goes through the same chooser, with its own title and filter;
        // a PDF the back end cannot write says why.
        await page.getByTestId('rushes-export-pdf').click();
        await until(async () => (await textOf(page.getByTestId('rushes-success').locator('span'))) === '拍摄日志已保存至： /home/dit/r.pdf', 'the PDF saved');
        assert.deepEqual((await page.evaluate(() => window.__fakeShell.saveCalls))[2], {
          title: '导出 PDF', defaultPath: `rushes-log-${todayUtc()}.pdf`, filters: [{ name: 'PDF', extensions: ['pdf'] }],
        });
        assert.deepEqual(await lastCall(page, 'export_rushes_log'), { date: todayUtc(), format: 'pdf', outputPath: '/home/dit/r.pdf', locale: 'zh' });
        await page.getByTestId('rushes-export-pdf').click();
        await until(async () => (await textOf(page.getByTestId('rushes-error').locator('span'))) === 'Cannot write /home/dit/r.pdf', 'the PDF failure');
        assert.equal(await page.getByTestId('rushes-success').count(), 0);
        assert.equal(await page.getByTestId('rushes-export-pdf').isDisabled(), false);

        await page.getByTestId('rushes-copy').click();
        await until(async () => (await page.evaluate(() => window.__fakeShell.clipboard)).length === 1, 'the clipboard write');
        assert.deepEqual(await page.evaluate(() => window.__fakeShell.clipboard), ['卷\tA014']);
        assert.deepEqual(await lastCall(page, 'copy_rushes_log_clipboard'), { date: todayUtc(), locale: 'zh' });
        await until(async () => (await page.getByTestId('rushes-success').count()) === 0, 'the copied banner to pass');
      },
    );
  });

  test('drops a log that arrives for a date no longer chosen, and shows failures', async () => {
    await withInterface(
      {
        shell: shell({
          queues: { get_rushes_log: [ok(rushes(todayUtc(), [entry({ reelName: 'TODAY' })])), ok(rushes('2025-03-01', [entry({ reelName: 'MARCH' })])), failed('')] },
          held: ['get_rushes_log'],
          clipboard: 'refuse',
        }),
      },
      async (page) => {
        await openView(page, 'Rushes Log');
        await until(async () => (await callsOf(page, 'get_rushes_log')).length === 1, 'the first load');
        await page.getByTestId('rushes-date').fill('2025-03-01');
        await until(async () => (await callsOf(page, 'get_rushes_log')).length === 2, 'the second load');
        await page.evaluate(() => window.__fakeShell.releaseLast('get_rushes_log'));
        await page.getByTestId('rushes-row').waitFor();
        await page.evaluate(() => window.__fakeShell.release('get_rushes_log'));
        await rendered(page);
        assert.equal(await textOf(page.locator('.rushes-cell-reel')), 'MARCH');

        // A copy that the clipboard refuses says so.
        await page.getByTestId('rushes-copy').click();
        await page.getByTestId('rushes-error').waitFor();

        // A failed load of another day does not leave the March log under it.
        await page.getByTestId('rushes-date').fill('2025-03-05');
        await page.evaluate(() => window.__fakeShell.release('get_rushes_log'));
        await until(async () => (await textOf(page.getByTestId('rushes-error').locator('span'))) === 'Failed to load rushes log', 'the load failure');
        assert.equal(await page.getByTestId('rushes-row').count(), 0);
        await page.getByTestId('rushes-empty').waitFor();
      },
    );
  });
});

// ------------------------------------------------------------------ MHL verification

const mhlReport = (success, issues = []) => ({
  summary: { path: '/media/raid/Day1', success, chainEntries: 0, chainValid: 0, chainInvalid: 0, totalFiles: 4, passed: 3, failed: 1, missing: 0, notInHistory: 1, verifiedGenerations: [1, 2], durationSecs: 0.004 },
  chainResults: [],
  issues,
});

describe('MHL verification view', () => {
  test('sends whole generations only, and shows a failing report with its issues', async () => {
    const issue = { kind: 'hashMismatch', generation: null, relPath: '', manifestPath: '/media/raid/Day1/ascmhl/0002_x.mhl', algorithm: '', message: 'xxh64 differs' };
    await withInterface(
      { shell: shell({ answers: { verify_mhl_path: ok(mhlReport(false, [issue])) }, dialogs: ['/media/raid/Day1'] }) },
      async (page) => {
        await openView(page, 'MHL Verify');
        const verify = page.getByTestId('mhl-verify');
        await page.getByTestId('mhl-path').fill('   ');
        assert.ok(await verify.isDisabled());
        await page.getByTestId('mhl-select-folder').click();
        await until(async () => (await page.getByTestId('mhl-path').inputValue()) === '/media/raid/Day1', 'the chosen folder');
        // generation text → what is sent
        for (const [typed, sent] of [['3', 3], ['0', null], ['2.5', null], ['', null]]) {
          await page.getByTestId('mhl-generation').fill(typed);
          assert.equal(await page.getByTestId('mhl-all-generations').isDisabled(), typed !== '');
          await verify.click();
          await until(async () => !(await verify.isDisabled()), 'the run to end');
          assert.deepEqual((await lastCall(page, 'verify_mhl_path')).options, { chainOnly: false, verifyAllGenerations: false, generation: sent });
        }
        await page.getByTestId('mhl-chain-only').check();
        assert.ok(await page.getByTestId('mhl-generation').isDisabled());
        assert.ok(await page.getByTestId('mhl-all-generations').isDisabled());

        const card = page.getByTestId('mhl-result-card');
        assert.equal(await card.getAttribute('class'), 'mhl-result-card mhl-result-card--fail');
        assert.equal(await textOf(card.locator('.report-stat-label')), 'FAIL');
        assert.equal(await textOf(card.locator('.report-stat-value')), 'Day1');
        assert.deepEqual(await page.locator('.mhl-summary-grid .report-stat-value').allTextContents(), ['Day1', '0/0', '3/4', '1']);
        assert.ok((await page.locator('.mhl-summary-grid').textContent()).includes('< 0.01s'));
        assert.ok((await page.locator('.mhl-summary-grid .toggle-desc').allTextContents()).includes('1 failed · 0 missing · 1 not in history'));
        assert.equal(await page.getByTestId('mhl-chain').count(), 0);
        assert.deepEqual(await page.getByTestId('mhl-issue').locator('td').allTextContents(), ['hashMismatch', '--', '0002_x.mhl', '--', 'xxh64 differs']);
      },
    );
  });

  test('puts a refusal of the verifier into the banner', async () => {
    await withInterface({ shell: shell({ answers: { verify_mhl_path: failed('Path does not exist: /nope') } }) }, async (page) => {
      await openView(page, 'MHL Verify');
      await page.getByTestId('mhl-path').fill('/nope');
      await page.getByTestId('mhl-verify').click();
      assert.equal(await textOf(page.getByTestId('mhl-error').locator('span')), 'Path does not exist: /nope');
      assert.equal(await page.getByTestId('mhl-issues').count(), 0);
    });
  });
});

// ------------------------------------------------------------------ settings

describe('settings view', () => {
  test('clamps the IO fields, keeps the volume as a fraction and resets the provider on a switch', async () => {
    await withInterface({ shell: shell({ answers: { save_settings: ok(true) } }) }, async (page) => {
      await openView(page, 'Settings');
      await page.getByTestId('settings-save').waitFor();
      for (const [id, typed] of [['settings-io-hdd-maxConcurrent', '0'], ['settings-io-ssd-maxConcurrent', '99'], ['settings-io-raid-bufferSizeMb', '100'], ['settings-io-network-bufferSizeMb', '']]) {
        await page.getByTestId(id).fill(typed);
      }
      assert.equal(await textOf(page.getByTestId('settings-volume-text')), '50%');
      await page.getByTestId('settings-volume').fill('73');
      await page.getByTestId('settings-cloud-provider').selectOption('s3');
      await page.getByTestId('settings-cloud-secret').fill('s3cr3t');
      await page.getByTestId('settings-cloud-provider').selectOption('webdav');
      assert.equal(await page.getByTestId('settings-cloud-endpoint').inputValue(), '');
      assert.equal(await page.getByTestId('settings-cloud-root').inputValue(), '/');
      await page.getByTestId('settings-save').click();
      await page.getByTestId('settings-saved').waitFor();
      const sent = (await lastCall(page, 'save_settings')).settings;
      assert.deepEqual(sent.ioScheduling, { hdd: { maxConcurrent: 1, bufferSizeMb: 4 }, ssd: { maxConcurrent: 32, bufferSizeMb: 8 }, raid: { maxConcurrent: 2, bufferSizeMb: 64 }, network: { maxConcurrent: 1, bufferSizeMb: 1 } });
      assert.equal(sent.sound.volume, 0.73);
      assert.deepEqual(sent.cloud.provider, { type: 'webdav', endpoint: '', username: '', password: '', root: '/' });
      assert.equal(sent.cloud.remotePath, '/Korvel_Sync');
      assert.equal((await callsOf(page, 'save_smtp_password')).length, 0);
    });
  });

  test('clears old job records with the key the command reads, and shows its refusal', async () => {
    await withInterface(
      { shell: shell({ queues: { clear_logs: [ok(3), failed('Database is busy')] } }) },
      async (page) => {
        await openView(page, 'Settings');
        await page.getByTestId('settings-clear-days').selectOption('60');
        await page.getByTestId('settings-clear-logs').click();
        await page.getByTestId('settings-clear-confirm').click();
        await until(async () => (await page.getByTestId('settings-clear-confirm').count()) === 0, 'the clear to end');
        assert.deepEqual(await callsOf(page, 'clear_logs'), [{ olderThanDays: 60 }]);
        await page.getByTestId('settings-clear-logs').click();
        await page.getByTestId('settings-clear-confirm').click();
        assert.equal(await textOf(page.getByTestId('settings-error').locator('span')), 'Database is busy');
      },
    );
  });

  test('a stored cloud secret can be removed, and the WebDAV example is an https address', async () => {
    const stored = appSettings({
      cloud: { enabled: true, provider: { type: 'webdav', endpoint: 'https://nas.example.com/dav', username: 'u', password: 'dav-pass', root: '/' }, remotePath: '/Korvel_Sync', syncProxies: false },
    });
    await withInterface({ shell: shell({ answers: { get_settings: ok(stored), save_settings: ok(true) } }) }, async (page) => {
      await openView(page, 'Settings');
      await page.getByTestId('settings-cloud-endpoint').fill('');
      assert.equal(await page.getByTestId('settings-cloud-endpoint').getAttribute('placeholder'), 'https://nas.example.com/dav');
      await page.getByTestId('settings-cloud-endpoint').fill('https://nas.example.com/dav');
      // Untouched, the stored secret goes back; removed, an empty one goes, which removes the stored item.
      await page.getByTestId('settings-save').click();
      await page.getByTestId('settings-saved').waitFor();
      assert.equal((await lastCall(page, 'save_settings')).settings.cloud.provider.password, 'dav-pass');
      await page.getByTestId('settings-cloud-secret-clear').click();
      assert.equal(await page.getByTestId('settings-cloud-secret-clear').count(), 0);
      assert.equal(await page.getByTestId('settings-cloud-password').getAttribute('placeholder'), null);
      await page.getByTestId('settings-save').click();
      await until(async () => (await callsOf(page, 'save_settings')).length === 2, 'the second save');
      assert.equal((await lastCall(page, 'save_settings')).settings.cloud.provider.password, '');
      await page.getByTestId('settings-cloud-test').click();
      await until(async () => (await callsOf(page, 'test_cloud_connection')).length === 1, 'the connection test');
      assert.equal((await lastCall(page, 'test_cloud_connection')).provider.password, '');
    });
  });

  test('says that the mail goes to one recipient before saving a list', async () => {
    const stored = appSettings({ email: { enabled: true, smtpHost: 'smtp.example.com', fromAddress: 'korvel@example.com', toAddress: 'dit@example.com' } });
    await withInterface({ shell: shell({ answers: { get_settings: ok(stored), save_settings: ok(true) } }) }, async (page) => {
      await openView(page, 'Settings');
      await page.getByTestId('settings-to').fill('a@example.com, b@example.com');
      await page.getByTestId('settings-save').click();
      assert.match(await textOf(page.getByTestId('settings-error').locator('span')), /^Only one recipient: the "To Address" holds several addresses/);
      assert.equal((await callsOf(page, 'save_settings')).length, 0);
      // A display name with a comma inside quotes is one recipient.
      await page.getByTestId('settings-to').fill('"Camera, Team" <cam@example.com>');
      await page.getByTestId('settings-save').click();
      await page.getByTestId('settings-saved').waitFor();
      assert.equal((await lastCall(page, 'save_settings')).settings.email.toAddress, '"Camera, Team" <cam@example.com>');
    });
  });

  // password typed × answer of the password save → what the page ends with
  const saves = [
    { name: 'with a password', password: 'app-pass', stored: ok(true), error: null, savedShown: true, placeholder: 'Password already saved. Enter a new one to replace it.', left: '' },
    { name: 'with a password the store refuses', password: 'app-pass', stored: failed(''), error: 'Failed to save SMTP password', savedShown: false, placeholder: 'Enter SMTP password or app password', left: 'app-pass' },
  ];
  for (const c of saves) {
    test(`saves the settings, then the SMTP password: ${c.name}`, async () => {
      await withInterface({ shell: shell({ answers: { save_settings: ok(true), save_smtp_password: c.stored } }) }, async (page) => {
        await openView(page, 'Settings');
        await page.getByTestId('settings-smtp-password').fill(c.password);
        await page.getByTestId('settings-save').click();
        await until(async () => (await callsOf(page, 'save_smtp_password')).length === 1, 'the password save');
        await until(async () => !(await page.getByTestId('settings-save').isDisabled()), 'the save to end');
        assert.deepEqual(await page.evaluate(() => window.__fakeShell.calls.map(([n]) => n).filter((n) => n.startsWith('save_'))), ['save_settings', 'save_smtp_password']);
        assert.deepEqual(await lastCall(page, 'save_smtp_password'), { password: c.password });
        assert.equal(await page.getByTestId('settings-saved').count(), c.savedShown ? 1 : 0);
        assert.equal(await page.getByTestId('settings-error').count(), c.error ? 1 : 0);
        if (c.error) assert.equal(await textOf(page.getByTestId('settings-error').locator('span')), c.error);
        assert.equal(await page.getByTestId('settings-smtp-password').inputValue(), c.left);
        assert.equal(await page.getByTestId('settings-smtp-password').getAttribute('placeholder'), c.placeholder);
      });
    });
  }

  test('never shows a stored secret, reports a failed save, and keeps the language on reset', async () => {
    const stored = appSettings({
      email: { smtpPasswordSet: true, smtpPassword: 'leaked' },
      cloud: { enabled: true, provider: { type: 'webdav', endpoint: 'http://nas/dav', username: 'u', password: 'dav-pass', root: '/' }, remotePath: '/Korvel_Sync', syncProxies: false },
    });
    await withInterface(
      { shell: shell({ answers: { get_settings: ok(stored), save_settings: failed(''), reset_settings: ok(appSettings({ email: { smtpPort: 587 } })) } }) },
      async (page) => {
        await openView(page, 'Settings');
        const field = page.getByTestId('settings-smtp-password');
        assert.equal(await field.inputValue(), '');
        assert.equal(await field.getAttribute('type'), 'password');
        assert.equal(await field.getAttribute('placeholder'), 'Password already saved. Enter a new one to replace it.');
        // The stored cloud secret is not put into its field, and an untouched field keeps it.
        const secret = page.getByTestId('settings-cloud-password');
        assert.equal(await secret.inputValue(), '');
        assert.equal(await secret.getAttribute('placeholder'), 'Already saved. Enter a new one to replace it.');
        assert.equal(await page.locator('input').evaluateAll((inputs) => inputs.some((i) => i.value === 'dav-pass' || i.value === 'leaked')), false);
        await page.getByTestId('settings-save').click();
        assert.equal(await textOf(page.getByTestId('settings-error').locator('span')), 'Failed to save settings');
        assert.equal((await lastCall(page, 'save_settings')).settings.cloud.provider.password, 'dav-pass');
        await page.getByTestId('settings-cloud-test').click();
        await until(async () => (await callsOf(page, 'test_cloud_connection')).length === 1, 'the connection test');
        assert.equal((await lastCall(page, 'test_cloud_connection')).provider.password, 'dav-pass');

        await page.getByTestId('settings-language-zh').click();
        await page.getByText('保存设置').first().waitFor();
        await page.getByTestId('settings-reset').click();
        await page.getByTestId('settings-reset-confirm').click();
        await page.getByTestId('settings-saved').waitFor();
        assert.equal(await page.getByTestId('settings-reset-dialog').count(), 0);
        assert.equal(await page.evaluate(() => localStorage.getItem('korvel-locale')), 'zh');
        assert.equal(await textOf(page.locator('.nav-item.active')), '设置');
      },
    );
  });
});

// ------------------------------------------------------------------ system log

const logEntry = (id, extra = {}) => ({
  id, timestamp: '2025-03-01 23:30:00', errorCode: 'E1003', severity: 'error', category: 'IO', module: 'korvel::workflow',
  message: 'Insufficient disk space', jobId: null, resolved: false, ...extra,
});

describe('system log panel', () => {
  test('shows times in local time, the summary badges and cut messages, and sends the filters', async () => {
    const long = 'x'.repeat(121);
    await withInterface(
      {
        timezoneId: 'Asia/Shanghai',
        shell: shell({
          answers: {
            get_error_log: ok([logEntry(2, { message: long, jobId: 'abcdef1234' }), logEntry(1, { resolved: true, severity: 'critical', message: 'y'.repeat(120) })]),
            get_error_log_summary: ok({ total: 12, critical: 3, error: 0, warning: 5, info: 4, unresolved: 7 }),
          },
        }),
      },
      async (page) => {
        await openView(page, 'Settings');
        const panel = page.getByTestId('system-log');
        await panel.getByTestId('log-row').first().waitFor();
        assert.equal(await textOf(panel.getByTestId('system-log-total')), '12');
        assert.deepEqual(await panel.getByTestId('system-log-summary').getByTestId('severity-badge').allTextContents(), ['Critical: 3', 'Warning: 5']);
        const expected = new Date(Date.UTC(2025, 2, 1, 23, 30, 0)).toLocaleString('en-US', { timeZone: 'Asia/Shanghai' });
        assert.equal(await textOf(panel.getByTestId('log-time').first()), expected);
        assert.match(expected, /^3\/2\/2025, 7:30:00/);
        const messages = panel.getByTestId('log-message');
        assert.equal(await messages.first().getAttribute('title'), long);
        // The message and the job it belongs to stand apart, in columns of their own.
        assert.equal(await textOf(messages.first()), `${'x'.repeat(120)}...`);
        assert.equal(await textOf(messages.nth(1)), 'y'.repeat(120));
        const jobs = panel.getByTestId('log-job');
        assert.equal(await textOf(jobs.first()), 'abcdef12');
        assert.equal(await jobs.first().locator('.job-tag').getAttribute('title'), 'abcdef1234');
        assert.equal(await textOf(jobs.nth(1)), '');
        assert.deepEqual(await panel.locator('.system-log-table th').allTextContents(), ['Time', 'Code', 'Severity', 'Category', 'Message', 'Job', '']);
        const rows = panel.getByTestId('log-row');
        assert.equal(await rows.nth(1).getAttribute('class'), 'resolved-row');
        assert.equal(await rows.nth(1).getByTestId('log-resolve').count(), 0);

        await panel.getByTestId('log-filter-severity').selectOption('error');
        await panel.getByTestId('log-filter-category').selectOption('IO');
        await until(async () => (await lastCall(page, 'get_error_log')).filter.category === 'IO', 'the category filter');
        assert.deepEqual((await lastCall(page, 'get_error_log')).filter, { limit: 200, severity: 'error', category: 'IO' });
        await panel.getByTestId('log-filter-resolved').selectOption('false');
        await until(async () => (await lastCall(page, 'get_error_log')).filter.resolved === false, 'the resolved filter');

        const before = (await callsOf(page, 'get_error_log')).length;
        await rows.first().getByTestId('log-resolve').click();
        await until(async () => (await callsOf(page, 'get_error_log')).length > before, 'the reload after resolve');
        assert.deepEqual(await lastCall(page, 'resolve_error_entry'), { id: 2 });

        await panel.getByTestId('log-clear-all').click();
        await page.getByTestId('confirm-cancel').click();
        assert.equal((await callsOf(page, 'clear_error_log_entries')).length, 0);
        await panel.getByTestId('log-clear-all').click();
        await page.getByTestId('confirm-ok').click();
        await until(async () => (await callsOf(page, 'clear_error_log_entries')).length === 1, 'the clear');
        assert.deepEqual(await lastCall(page, 'clear_error_log_entries'), { olderThanDays: null });
      },
    );
  });
});

// ------------------------------------------------------------------ jobs view

const job = (id, name, status) => ({ id, name, status, sourcePath: '/media/card', totalTasks: 4, completedTasks: 4, failedTasks: 0, totalBytes: 4e9, copiedBytes: 4e9, progressPercent: 100 });
const emit = (page, jobId, event) => page.evaluate(([id, e]) => window.__fakeShell.emit('offload-event', { jobId: id, event: e }), [jobId, event]);
const listening = (page) => until(() => page.evaluate(() => window.__fakeShell.listening().includes('offload-event')), 'the offload-event subscription');
const progressEvent = (phase, completedBytes, elapsedSecs) => ({ type: 'jobProgress', completedFiles: 1, totalFiles: 4, completedBytes, totalBytes: 4000, phase, elapsedSecs, message: '' });

describe('jobs view', () => {
  test('asks for the preset name in its own dialog, never the stock prompt', async () => {
    await withInterface(
      { shell: shell({ answers: { list_jobs: ok([job('job-1', 'Day 1 A-Cam', 'completed')]), save_job_as_preset: ok(null) } }) },
      async (page) => {
        const stock = [];
        page.on('dialog', (d) => {
          stock.push(d.type());
          void d.dismiss();
        });
        const row = page.getByTestId('history-row');
        await row.waitFor();
        await row.getByTestId('row-expand').click();
        await row.getByTestId('row-save-preset').click();
        const dialog = page.getByTestId('preset-name-dialog');
        assert.equal(await textOf(dialog.locator('h3')), 'Save Job Config as Preset');
        assert.equal(await dialog.getByTestId('preset-name-input').inputValue(), 'Day 1 A-Cam');
        await dialog.getByTestId('preset-name-cancel').click();
        assert.equal((await callsOf(page, 'save_job_as_preset')).length, 0);
        await row.getByTestId('row-save-preset').click();
        await dialog.getByTestId('preset-name-input').fill('  A-Cam daily ');
        await dialog.getByTestId('preset-name-input').press('Enter');
        await page.getByTestId('jobs-toast').waitFor();
        assert.deepEqual(await callsOf(page, 'save_job_as_preset'), [{ jobId: 'job-1', presetName: 'A-Cam daily' }]);
        assert.equal(await textOf(page.getByTestId('jobs-toast')), 'Preset saved: A-Cam daily');
        assert.deepEqual(stock, []);
      },
    );
  });

  test('a card ends with a full bar and elapsed time that counted on after a pause', async () => {
    const start = Date.UTC(2026, 2, 12, 8);
    await withInterface({ shell: shell(), clock: start }, async (page) => {
      await listening(page);
      // From here the page's time moves only when the test moves it: the
      // elapsed time shown is what the events and runFor() made of it.
      await holdClock(page, start);
      const at = async (ms, event) => {
        await page.clock.runFor(ms);
        await emit(page, 'job-1', event);
      };
      await at(0, { type: 'phaseChanged', phase: 'Copying', message: '', name: 'A001' });
      await at(10, progressEvent('Copying', 0, 1));
      await at(2100, progressEvent('Copying', 1000, 3));
      const card = page.getByTestId('live-card');
      await card.getByTestId('card-pause').click();
      await at(100, { type: 'paused' });
      await card.getByTestId('card-resume').click();
      await at(5000, { type: 'resumed' });
      await at(100, { type: 'phaseChanged', phase: 'Verifying', message: '' });
      await at(100, progressEvent('Verifying', 1000, 9));
      await at(2100, progressEvent('Verifying', 3000, 11));
      await card.getByTestId('card-expand').click();
      const detail = page.getByTestId('card-detail');
      await detail.waitFor();
      // The card shows every event sent so far.
      await rendered(page);
      const values = async () => detail.locator('.job-detail-value').allTextContents();
      const [speed, elapsed] = await values();
      assert.equal(elapsed, '11s');
      assert.notEqual(speed, '—');
      // The last events in an unlucky order: the end first, a late progress after it.
      await at(100, { type: 'phaseChanged', phase: 'Complete', message: 'done' });
      await at(10, { type: 'complete', totalFiles: 4, totalBytes: 4000, durationSecs: 14, mhlPaths: ['/m/x.mhl'], failedFiles: 0 });
      await at(2100, progressEvent('Verifying', 3500, 13));
      await rendered(page);
      assert.equal(await card.getAttribute('data-phase'), 'Complete');
      assert.equal(await card.getByTestId('card-progress').locator('div').evaluate((d) => d.style.width), '100%');
      assert.match(await textOf(card.getByTestId('card-complete')), /^✓4 files copied in 14s/);
    });
  });

  test('the fallback texts of failed actions follow the language', async () => {
    await withInterface(
      {
        local: { 'korvel-locale': 'zh' },
        shell: shell({ answers: { list_jobs: ok([job('job-9', 'B001', 'failed')]), resume_offload: failed('') } }),
      },
      async (page) => {
        const row = page.getByTestId('history-row');
        await row.waitFor();
        await row.getByTestId('row-expand').click();
        await row.getByTestId('row-recover').click();
        assert.equal(await textOf(page.getByTestId('jobs-error').locator('span')), '恢复失败');
      },
    );
  });
});
