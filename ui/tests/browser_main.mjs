// Browser tests of the main road of the interface, against the built interface
// (ui/dist) in Debian's Chromium with a stand-in for the shell's bridge object
// that records every call and emits scripted offload events: the new-offload
// dialog and its start flow, live job cards, chimes and desktop notifications,
// history rows and the volumes view.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { callsOf, failed, holdClock, ok, rendered, suiteEnvironment, until, withInterface as withInterfaceIn } from './support/harness.mjs';
import { textOf } from './support/page.mjs';

const env = suiteEnvironment();
const withInterface = (options, body) => withInterfaceIn(env, options, body);

const GB = 1e9;
const MiB = 1024 * 1024;

const stableVersion = {
  version: '1.4.0',
  preRelease: null,
  buildMeta: null,
  channel: 'stable',
  fullString: '1.4.0',
  gitHash: null,
  buildTime: null,
};

function settings(overrides = {}) {
  return {
    offload: {
      hashAlgorithms: ['XXH3', 'SHA256'],
      sourceVerify: true,
      postVerify: false,
      generateMhl: true,
      bufferSize: 4194304,
      maxRetries: 3,
      cascade: false,
      cascadeStrategy: 'speed',
      ...overrides.offload,
    },
    sound: { enabled: true, taskComplete: true, taskFailed: true, sourceReleased: true, warning: true, volume: 0.5, ...overrides.sound },
    notification: { enabled: true, taskComplete: true, taskFailed: true, sourceReleased: true, ...overrides.notification },
  };
}

/** A fake shell with the answers every page asks for at start, plus the test's own. */
function shell({ answers = {}, ...rest } = {}) {
  return {
    answers: {
      get_app_version: { value: stableVersion },
      list_jobs: ok([]),
      get_settings: ok(settings()),
      list_presets: ok([]),
      ...answers,
    },
    ...rest,
  };
}

const emit = (page, jobId, event) =>
  page.evaluate(([id, e]) => window.__fakeShell.emit('offload-event', { jobId: id, event: e }), [jobId, event]);
const listening = (page) =>
  until(() => page.evaluate(() => window.__fakeShell.listening().includes('offload-event')), 'the offload-event subscription');

/** Opens the dialog, picks the source and the destinations from the chooser queue. */
async function openDialogWith(page, { destinations = 1 } = {}) {
  await page.getByTestId('new-offload-button').click();
  const dialog = page.getByTestId('new-offload-dialog');
  await dialog.waitFor();
  await dialog.getByTestId('offload-browse-source').click();
  for (let i = 0; i < destinations; i += 1) await dialog.getByTestId('offload-add-dest').click();
  await until(async () => (await dialog.getByTestId('offload-dest').count()) === destinations, 'the destinations');
  return dialog;
}

const chip = (dialog, algorithm) => dialog.locator('.algo-chip', { hasText: algorithm });
const destPaths = (dialog) => dialog.getByTestId('offload-dest-path').allTextContents();

function conflict(relPath, dest, { sourceSize = 1000, destSize = 1000, sameHash = null, hashes = null } = {}) {
  return {
    relPath,
    sourceSize,
    sourceModified: '2026-03-12 08:14:02',
    destPath: `${dest}/${relPath}`,
    destSize,
    destModified: null,
    sameSize: sourceSize === destSize,
    sameHash,
    sourceHash: hashes?.[0] ?? null,
    destHash: hashes?.[1] ?? null,
  };
}

describe('new-offload dialog and start flow', () => {
  test('space and conflict checks come first, then start_offload receives the exact request', async () => {
    const conflicts = [
      conflict('CLIPS/c1.mov', '/media/u/RAID', { sameHash: false, hashes: ['0123456789abcdef', 'fedcba9876543210'] }),
      conflict('CLIPS/c2.mov', '/media/u/SSD', { destSize: 20 }),
    ];
    const fake = shell({
      answers: {
        scan_source_size: ok({ totalFiles: 3, totalBytes: 500 * GB }),
        preflight_check: ok([{ path: '/media/u/SSD', availableBytes: 300 * GB, requiredBytes: 500 * GB, deficitBytes: 200 * GB }]),
        detect_conflicts: ok(conflicts),
        start_offload: ok('job-1'),
      },
      held: ['start_offload'],
      dialogs: ['/media/u/A001', '/media/u/RAID', '/media/u/SSD'],
    });
    await withInterface({ shell: fake }, async (page) => {
      await listening(page);
      await page.getByTestId('new-offload-button').click();
      const dialog = page.getByTestId('new-offload-dialog');
      assert.match(await dialog.getByTestId('offload-name').inputValue(), /^Offload \d\d\/\d\d,? \d\d:\d\d$/);
      assert.equal(await dialog.getByTestId('offload-start').isDisabled(), true);
      // The settings' offload defaults replace the initial options.
      await until(async () => (await dialog.locator('.algo-chip--active').allTextContents()).join() === 'XXH3,SHA256', 'the defaults');
      assert.equal(await dialog.getByTestId('offload-post-verify').isChecked(), false);

      await dialog.getByTestId('offload-name').fill('Day 1 A-Cam');
      await dialog.getByTestId('offload-browse-source').click();
      await dialog.getByTestId('offload-add-dest').click();
      await dialog.getByTestId('offload-add-dest').click();
      await until(async () => (await dialog.getByTestId('offload-dest').count()) === 2, 'two destinations');
      assert.equal(await dialog.getByTestId('offload-source').inputValue(), '/media/u/A001');
      assert.deepEqual(await destPaths(dialog), ['/media/u/RAID', '/media/u/SSD']);
      assert.deepEqual(await dialog.locator('.dest-index').allTextContents(), ['Dest 1', 'Dest 2']);
      assert.equal(await textOf(dialog.locator('.field-label').first()), 'Destinations (2 selected)');

      await dialog.getByTestId('offload-cascade').check();
      assert.deepEqual(await dialog.locator('.dest-index').allTextContents(), ['Primary', 'Dest 2']);
      assert.equal(
        await textOf(dialog.getByTestId('offload-cascade-info')),
        'Cascade mode: Files copy to RAID first (fastest), then cascade to 1 secondary destination(s). Source card is freed sooner.',
      );
      assert.equal(await textOf(dialog.getByTestId('offload-cascade-info').locator('strong')), 'RAID');

      await chip(dialog, 'SHA256').click();
      await chip(dialog, 'MD5').click();
      await chip(dialog, 'XXH64').click();
      await dialog.getByTestId('offload-source-verify').uncheck();
      await dialog.getByTestId('offload-start').click();
      await dialog.waitFor({ state: 'detached' });

      const space = page.getByTestId('space-check-dialog');
      const cells = await space.getByTestId('space-issue').locator('td').allTextContents();
      assert.deepEqual(cells, ['/media/u/SSD', '279.4 GB', '465.7 GB', '-186.3 GB']);
      assert.equal((await callsOf(page, 'detect_conflicts')).length, 0, 'the flow waits for the decision');
      await space.getByTestId('space-proceed').click();

      const dlg = page.getByTestId('conflicts-dialog');
      assert.equal(await textOf(dlg.getByTestId('conflict-count')), '2 conflicts found');
      const rows = dlg.getByTestId('conflict-row');
      assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.className)), ['', 'conflict-row--diff']);
      assert.equal(await textOf(rows.nth(0).getByTestId('conflict-hash-badge')), 'Different content');
      assert.equal(await rows.nth(1).getByTestId('conflict-hash-badge').count(), 0, 'sizes differ: no content badge');
      assert.match(await textOf(rows.nth(0).locator('td').nth(1)), /XXH64: 0123456789ab…/);
      assert.equal(await textOf(rows.nth(1).locator('.conflict-dest-name')), 'CLIPS/c2.mov');
      assert.deepEqual(await rows.getByTestId('conflict-action').evaluateAll((s) => s.map((x) => x.value)), ['skip', 'skip']);
      await dlg.getByTestId('conflict-apply-overwrite').click();
      await rows.nth(1).getByTestId('conflict-action').selectOption('skip');
      await dlg.getByTestId('conflicts-proceed').click();
      await dlg.waitFor({ state: 'detached' });

      // The answer of start_offload is held back: the job's first event arrives before it.
      await until(async () => (await callsOf(page, 'start_offload')).length === 1, 'start_offload');
      assert.equal(await textOf(page.getByTestId('new-offload-button')), 'Starting...');
      assert.equal(await page.getByTestId('new-offload-button').isDisabled(), true);
      await emit(page, 'job-1', { type: 'phaseChanged', phase: 'Copying', message: 'Copying' });
      const card = page.locator('[data-testid="live-card"][data-job-id="job-1"]');
      assert.equal(await textOf(card.getByTestId('card-name')), 'Offload job-1…');
      await page.evaluate(() => window.__fakeShell.release('start_offload'));
      await until(async () => (await card.getByTestId('card-name').textContent()) === 'Day 1 A-Cam', 'the request name');
      assert.equal(await card.getAttribute('data-phase'), 'Copying');
      assert.equal(await textOf(page.getByTestId('new-offload-button')), '+ New Offload');

      assert.deepEqual(await callsOf(page, 'scan_source_size'), [{ sourcePath: '/media/u/A001' }]);
      assert.deepEqual(await callsOf(page, 'preflight_check'), [
        {
          destinations: [
            ['/media/u/RAID', 500 * GB],
            ['/media/u/SSD', 500 * GB],
          ],
        },
      ]);
      assert.deepEqual(await callsOf(page, 'detect_conflicts'), [{ sourcePath: '/media/u/A001', destPaths: ['/media/u/RAID', '/media/u/SSD'] }]);
      assert.deepEqual(await callsOf(page, 'start_offload'), [
        {
          request: {
            name: 'Day 1 A-Cam',
            sourcePath: '/media/u/A001',
            destPaths: ['/media/u/RAID', '/media/u/SSD'],
            hashAlgorithms: ['XXH3', 'MD5', 'XXH64'],
            sourceVerify: false,
            postVerify: false,
            generateMhl: true,
            cascade: true,
            generateProxies: false,
            proxyConfig: { format: 'H264', width: 1920, burnTimecode: true, crf: 24 },
            conflictResolutions: [
              { relPath: 'CLIPS/c1.mov', destPath: '/media/u/RAID/CLIPS/c1.mov', action: 'overwrite' },
              { relPath: 'CLIPS/c2.mov', destPath: '/media/u/SSD/CLIPS/c2.mov', action: 'skip' },
            ],
          },
        },
      ]);
      assert.deepEqual(await page.evaluate(() => window.__fakeShell.dialogCalls), [
        { directory: true, multiple: false, title: 'Source Card / Directory' },
        { directory: true, multiple: false, title: 'Destinations' },
        { directory: true, multiple: false, title: 'Destinations' },
      ]);
    });
  });

  const outcomes = [
    // [what, answers, banner text or null, whether start_offload is called]
    ['an unsuccessful scan shows its error', { scan_source_size: failed('Source path does not exist: /media/u/A001') }, 'Source path does not exist: /media/u/A001', false],
    ['an unsuccessful scan without text shows the fallback', { scan_source_size: failed(null) }, 'Failed to scan source', false],
    ['a rejected scan shows the rejection', { scan_source_size: { reject: 'invalid args `sourcePath` for command `scan_source_size`' } }, 'invalid args `sourcePath` for command `scan_source_size`', false],
    ['an unsuccessful space check shows the fallback', { preflight_check: failed(null) }, 'Failed to check destination space', false],
    ['a rejected conflict check stops the flow', { detect_conflicts: { reject: 'background task failed' } }, 'background task failed', false],
    ['an unsuccessful conflict check goes on without resolutions', { detect_conflicts: failed('Source path does not exist: x') }, null, true],
    ['an unsuccessful start shows its error', { start_offload: failed('At least one destination path is required') }, 'At least one destination path is required', true],
    ['an unsuccessful start without text shows the fallback', { start_offload: failed(null) }, 'Failed to start offload', true],
  ];
  for (const [what, answers, banner, started] of outcomes) {
    test(what, async () => {
      const fake = shell({
        answers: {
          scan_source_size: ok({ totalFiles: 1, totalBytes: 10 }),
          preflight_check: ok([]),
          detect_conflicts: ok([]),
          start_offload: ok('job-9'),
          ...answers,
        },
        dialogs: ['/media/u/A001', '/media/u/RAID'],
      });
      await withInterface({ shell: fake }, async (page) => {
        const dialog = await openDialogWith(page);
        await dialog.getByTestId('offload-start').click();
        if (banner !== null) assert.equal(await textOf(page.getByTestId('jobs-error').locator('span')), banner);
        else await page.locator('[data-job-id="job-9"]').waitFor();
        await until(async () => !(await page.getByTestId('new-offload-button').isDisabled()), 'the end of the flow');
        const starts = await callsOf(page, 'start_offload');
        assert.equal(starts.length, started ? 1 : 0);
        if (started) assert.equal('conflictResolutions' in starts[0].request, false);
      });
    });
  }

  test('dropping the space warning or the conflict choice starts nothing', async () => {
    const fake = shell({
      answers: {
        scan_source_size: ok({ totalFiles: 1, totalBytes: 10 }),
        preflight_check: ok([{ path: '/media/u/RAID', availableBytes: 1, requiredBytes: 10, deficitBytes: 9 }]),
        detect_conflicts: ok([conflict('c1.mov', '/media/u/RAID')]),
      },
      queues: { preflight_check: [ok([{ path: '/media/u/RAID', availableBytes: 1, requiredBytes: 10, deficitBytes: 9 }]), ok([])] },
      dialogs: ['/media/u/A001', '/media/u/RAID', '/media/u/A002', '/media/u/RAID'],
    });
    await withInterface({ shell: fake }, async (page) => {
      let dialog = await openDialogWith(page);
      await dialog.getByTestId('offload-start').click();
      await page.getByTestId('space-ok').click();
      await page.getByTestId('space-check-dialog').waitFor({ state: 'detached' });
      assert.equal((await callsOf(page, 'detect_conflicts')).length, 0);

      dialog = await openDialogWith(page);
      await dialog.getByTestId('offload-start').click();
      await page.getByTestId('conflicts-dialog').waitFor();
      await page.getByTestId('conflicts-cancel').click();
      await page.getByTestId('conflicts-dialog').waitFor({ state: 'detached' });
      assert.equal(await page.getByTestId('new-offload-button').isDisabled(), false);
      assert.equal((await callsOf(page, 'start_offload')).length, 0);
      assert.equal(await page.getByTestId('live-card').count(), 0);
    });
  });

  test('a preset takes its options and only its mounted destinations, each once, with letter case kept', async () => {
    const preset = {
      id: 'p1',
      name: 'Dailies',
      description: '',
      hashAlgorithms: ['XXH128'],
      generateProxies: true,
      proxyConfig: { format: 'ProResProxy', width: 960, burnTimecode: false, crf: 20 },
      autoExportReport: false,
      sourceVerify: false,
      postVerify: true,
      generateMhl: false,
      bufferSize: 4194304,
      maxRetries: 3,
      cascade: true,
      defaultDestPaths: ['/media/u/RAID/Day1', '/media/u/RAID/Day1/', '/media/u/raid/Day1', '/media/u/T7/Day1'],
      createdAt: '',
      updatedAt: '',
    };
    const volume = (mountPoint, isMounted = true) => ({
      id: mountPoint,
      name: mountPoint.split('/').pop(),
      mountPoint,
      totalBytes: 1,
      availableBytes: 1,
      deviceType: 'SSD',
      fileSystem: 'ext4',
      serialNumber: null,
      isMounted,
      usagePercent: 0,
      isLow: false,
      isCritical: false,
    });
    const fake = shell({
      answers: { list_presets: ok([preset]), list_volumes: ok([volume('/media/u/RAID'), volume('/media/u/T7', false)]) },
      dialogs: ['/media/u/A001', '/media/u/OLD'],
    });
    await withInterface({ shell: fake }, async (page) => {
      const dialog = await openDialogWith(page);
      await until(async () => (await dialog.getByTestId('offload-preset').locator('option').count()) === 2, 'the presets');
      await dialog.getByTestId('offload-preset').selectOption('p1');
      await until(async () => (await destPaths(dialog)).join() === '/media/u/RAID/Day1', 'the preset destinations');
      assert.deepEqual(await dialog.locator('.unavailable-path').allTextContents(), ['/media/u/raid/Day1', '/media/u/T7/Day1']);
      assert.equal(await textOf(dialog.getByTestId('offload-unavailable').locator('div').first()), 'Some preset destinations are not currently mounted:');
      assert.deepEqual(await dialog.locator('.algo-chip--active').allTextContents(), ['XXH128']);
      assert.equal(await dialog.getByTestId('offload-source-verify').isChecked(), false);
      assert.equal(await dialog.getByTestId('offload-generate-mhl').isChecked(), false);
      assert.equal(await dialog.getByTestId('offload-cascade').isChecked(), true);
      assert.equal(await dialog.getByTestId('offload-proxy-format').inputValue(), 'ProResProxy');
      assert.equal(await dialog.getByTestId('offload-proxy-width').inputValue(), '960');
      assert.equal(await dialog.getByTestId('offload-proxy-burn-tc').isChecked(), false);
      // A change by hand lets go of the preset; the fields keep their values.
      await dialog.getByTestId('offload-post-verify').uncheck();
      assert.equal(await dialog.getByTestId('offload-preset').inputValue(), '');
      assert.deepEqual(await dialog.locator('.algo-chip--active').allTextContents(), ['XXH128']);
      // The last algorithm cannot be unticked.
      await chip(dialog, 'XXH128').click();
      assert.deepEqual(await dialog.locator('.algo-chip--active').allTextContents(), ['XXH128']);
    });
  });

  test('speed priority measures each destination once and puts the fastest first', async () => {
    const MBs = 1e6;
    const fake = shell({
      queues: { benchmark_dest_speed: [ok(100 * MBs), ok(400 * MBs), ok(250 * MBs)] },
      answers: { benchmark_dest_speed: failed('should not be measured again') },
      dialogs: ['/media/u/A001', '/media/u/<img src=x onerror=alert(1)>', '/media/u/FAST', '/media/u/MID'],
    });
    await withInterface({ shell: fake }, async (page) => {
      const dialog = await openDialogWith(page, { destinations: 3 });
      await dialog.getByTestId('offload-cascade').check();
      await dialog.getByTestId('offload-speed-priority').check();
      await until(async () => (await destPaths(dialog))[0] === '/media/u/FAST', 'the speed order');
      assert.deepEqual(await destPaths(dialog), ['/media/u/FAST', '/media/u/MID', '/media/u/<img src=x onerror=alert(1)>']);
      assert.deepEqual(await dialog.getByTestId('offload-dest-speed').allTextContents(), ['381.5 MB/s', '238.4 MB/s', '95.4 MB/s']);
      assert.deepEqual(await dialog.locator('.dest-index').allTextContents(), ['Primary', 'Dest 2', 'Dest 3']);
      assert.deepEqual(await callsOf(page, 'benchmark_dest_speed'), [
        { path: '/media/u/<img src=x onerror=alert(1)>' },
        { path: '/media/u/FAST' },
        { path: '/media/u/MID' },
      ]);
      assert.equal(
        await textOf(dialog.getByTestId('offload-speed-hint')),
        'Speed priority enabled: cascade order is determined by measured write speed.',
      );
      const moves = await dialog.locator('.btn-reorder').evaluateAll((bs) => bs.map((b) => b.disabled));
      assert.ok(moves.every(Boolean), 'moving is off while speed priority is on');
      // Off and on again: nothing is measured twice.
      await dialog.getByTestId('offload-speed-priority').uncheck();
      await dialog.getByTestId('offload-dest-down').first().click();
      assert.deepEqual(await destPaths(dialog), ['/media/u/MID', '/media/u/FAST', '/media/u/<img src=x onerror=alert(1)>']);
      await dialog.getByTestId('offload-speed-priority').check();
      await until(async () => (await destPaths(dialog))[0] === '/media/u/FAST', 'the order again');
      assert.equal((await callsOf(page, 'benchmark_dest_speed')).length, 3);
      // A folder name with markup is shown as it is, in bold, in the cascade notice.
      await dialog.getByTestId('offload-speed-priority').uncheck();
      await dialog.getByTestId('offload-dest-up').nth(2).click();
      await dialog.getByTestId('offload-dest-up').nth(1).click();
      assert.equal(await textOf(dialog.getByTestId('offload-cascade-info').locator('strong')), '<img src=x onerror=alert(1)>');
      assert.equal(await page.locator('#root img').count(), 0);
    });
  });
});

describe('live job cards', () => {
  test('follow a scripted event stream: phases, throttled progress, warnings, pause, release, failures', async () => {
    const fake = shell({ dialogs: [] });
    const start = new Date('2026-03-12T09:00:00Z');
    await withInterface({ shell: fake, clock: start, audioSpy: true }, async (page) => {
      await listening(page);
      // From here the page's time moves only when the test moves it.
      await holdClock(page, start);
      const card = page.locator('[data-testid="live-card"][data-job-id="j1"]');
      const stats = () => card.getByTestId('card-stats').textContent();
      const progress = (completedBytes, completedFiles, elapsedSecs) =>
        emit(page, 'j1', { type: 'jobProgress', completedFiles, totalFiles: 10, completedBytes, totalBytes: 1000 * MiB, phase: 'Copying', elapsedSecs, message: '' });

      await emit(page, 'j1', { type: 'phaseChanged', phase: 'PreFlight', message: 'Scanning source', name: 'A001 Offload' });
      assert.equal(await textOf(card.getByTestId('card-name')), 'A001 Offload');
      assert.equal(await textOf(card.getByTestId('card-phase')), 'Pre-Flight');
      assert.equal(await card.locator('.pulse-dot').count(), 1);

      await emit(page, 'j1', { type: 'phaseChanged', phase: 'Copying', message: 'Copying to 2 destinations' });
      assert.equal(await textOf(card.getByTestId('card-phase')), 'Copying');
      // The first figures of a phase show at once; later ones at most every 2 s.
      await progress(0, 0, 1);
      await until(async () => (await stats()) === '0/10 files · 0 B / 1000 MB · 1s', "the phase's first figures");
      await page.clock.fastForward(500);
      await progress(100 * MiB, 1, 1.5);
      assert.equal(await stats(), '0/10 files · 0 B / 1000 MB · 1s', 'progress within 2 s of the last snapshot is ignored');
      await page.clock.fastForward(1600);
      await progress(400 * MiB, 4, 3.1);
      // 400 MiB in the 2.1 s since the phase's first figures; the ETA uses the rate measured since them
      // (400 MiB over 2.1 s of the run's time).
      await until(async () => (await stats()) === '4/10 files · 400 MB / 1000 MB · 190.5 MB/s · ETA 3s · 3s', 'the progress');
      assert.equal(await card.getByTestId('card-progress').locator('div').evaluate((d) => d.style.width), '40%');

      await emit(page, 'j1', { type: 'fileCopyCompleted', relPath: 'CLIPS/c1.mov', fileIndex: 0, totalFiles: 10 });
      assert.equal(await textOf(card.getByTestId('card-current-file')), '[COPIED] CLIPS/c1.mov');
      await emit(page, 'j1', { type: 'warning', message: 'Copy failed for CLIPS/c2.mov: Input/output error (os error 5)' });
      assert.equal(await textOf(card.getByTestId('card-warning')), '⚠ Copy failed for CLIPS/c2.mov: Input/output error (os error 5)');
      await emit(page, 'j1', { type: 'fileCopyCompleted', relPath: 'CLIPS/c2.mov', fileIndex: 1, totalFiles: 10 });
      await card.getByTestId('card-warning').waitFor({ state: 'detached' });
      await emit(page, 'j1', { type: 'fileVerified', relPath: 'CLIPS/c3.mov', destPath: '/media/u/RAID/CLIPS/c3.mov', verified: false, mismatchDetail: 'XXH64 mismatch' });
      assert.equal(await textOf(card.getByTestId('card-current-file')), '[FAIL] CLIPS/c3.mov → c3.mov');
      assert.equal(await textOf(card.getByTestId('card-warning')), '⚠ Verify failed: CLIPS/c3.mov - XXH64 mismatch');

      // One running offload: the quit hint warns about it.
      await page.evaluate(() => window.__fakeShell.emit('quit-hint-show'));
      assert.equal(await textOf(page.getByTestId('quit-hint').locator('span')), 'Hold Ctrl+Q to quit — active jobs will be interrupted');
      await page.evaluate(() => window.__fakeShell.emit('quit-hint-hide'));

      await card.getByTestId('card-pause').click();
      assert.equal(await textOf(card.getByTestId('card-phase')), 'PAUSED');
      assert.equal(await card.locator('.pulse-dot').count(), 0);
      await until(async () => (await callsOf(page, 'pause_offload')).length === 1, 'pause_offload');
      assert.deepEqual(await callsOf(page, 'pause_offload'), [{ jobId: 'j1' }]);
      await emit(page, 'j1', { type: 'paused' });
      await page.clock.fastForward(2500);
      await progress(900 * MiB, 9, 8);
      assert.match(await stats(), /^4\/10 files · 400 MB \/ 1000 MB/, 'progress is frozen while paused (the counts are those of the last progress report)');
      await card.getByTestId('card-resume').click();
      await until(async () => (await callsOf(page, 'resume_paused_offload')).length === 1, 'resume_paused_offload');
      assert.deepEqual(await callsOf(page, 'resume_paused_offload'), [{ jobId: 'j1' }]);
      assert.equal(await textOf(card.getByTestId('card-phase')), 'Copying');
      assert.equal((await callsOf(page, 'resume_offload')).length, 0, 'the running offload was resumed in place');
      await emit(page, 'j1', { type: 'resumed' });

      await card.getByTestId('card-expand').click();
      await card.getByTestId('speed-chart').waitFor();
      assert.equal(await textOf(card.getByTestId('card-phase-message')), 'Resumed');

      await emit(page, 'j1', { type: 'sourceReleased', sourcePath: '/media/u/A001' });
      const modal = page.getByTestId('source-released-modal');
      assert.equal(await textOf(modal.locator('p')), 'Primary copy of A001 is verified. You may safely eject the source card.');
      assert.equal(await textOf(card.getByTestId('card-source-released')), '⏏Source card copy complete -- safe to eject');
      await page.clock.fastForward(10000);
      await emit(page, 'j1', { type: 'sourceReleased', sourcePath: '/media/u/B002/' });
      assert.match(await textOf(modal.locator('p')), /^Primary copy of B002 is verified/);
      await page.clock.fastForward(5100);
      await modal.waitFor({ state: 'detached' });

      const listsBefore = (await callsOf(page, 'list_jobs')).length;
      await emit(page, 'j1', { type: 'complete', totalFiles: 10, totalBytes: 1000 * MiB, durationSecs: 125.4, mhlPaths: [], failedFiles: 2 });
      assert.equal(await card.getAttribute('data-phase'), 'Failed');
      assert.equal(await textOf(card.getByTestId('card-phase')), 'Failed');
      assert.equal(await textOf(card.getByTestId('card-failed').locator('span').nth(1)), '2 file(s) failed, 8 succeeded');
      assert.equal(await card.getByTestId('card-pause').count(), 0);
      assert.equal(await card.evaluate((el) => el.className), 'job-card job-card--failed');
      await until(async () => (await callsOf(page, 'list_jobs')).length > listsBefore, 'the list reload');

      assert.deepEqual(await page.evaluate(() => window.__fakeShell.notifications), [
        ['Korvel', 'Source released: A001'],
        ['Korvel', 'Source released: B002'],
        ['Korvel', '2 files failed'],
      ]);

      // Chimes: one shared context, resumed before every pattern, each note to the pattern's end.
      const audio = await page.evaluate(() => window.__audioSpy);
      assert.equal(audio.contexts, 1);
      const patterns = audio.sequence.join(' ').split('resume ').filter(Boolean).map((p) => p.trim().split(' ').length);
      assert.deepEqual(patterns, [1, 3, 3, 3], 'a warning, two releases, one failure');
      assert.ok(audio.sequence[0] === 'resume');
      const failure = audio.notes.slice(-3);
      const t0 = 100 + 5 * 4; // the fourth resume moved the clock on four times
      const near = (a, b) => Math.abs(a - b) < 1e-9;
      assert.deepEqual(failure.map((n) => n.frequency[0][1]), [659, 523, 415]);
      for (const [i, offset] of [0, 0.25, 0.5].entries()) {
        const n = failure[i];
        assert.equal(n.type, 'sine');
        assert.ok(near(n.start, t0 + offset) && near(n.stop, t0 + 0.8), `note ${i} runs from its offset to the end`);
        assert.equal(n.gain[0][0], 'set');
        assert.ok(near(n.gain[0][1], 0.15) && near(n.gain[0][2], t0 + offset), 'half volume starts at 0.15');
        assert.equal(n.gain[1][0], 'exp');
        assert.ok(near(n.gain[1][1], 0.01) && near(n.gain[1][2], t0 + offset + 0.64), 'falls over 0.8 of the pattern');
      }
      assert.deepEqual(audio.notes.slice(0, 1).map((n) => n.frequency[0][1]), [880]);
      assert.deepEqual(audio.notes.slice(1, 4).map((n) => n.frequency[0][1]), [880, 1175, 1760]);

      await page.evaluate(() => window.__fakeShell.emit('quit-hint-show'));
      assert.equal(await textOf(page.getByTestId('quit-hint').locator('span')), 'Hold Ctrl+Q to quit Korvel');

      // Recovering the failed card starts a fresh card for the resumed run.
      await card.getByTestId('card-recover').first().click();
      await until(async () => (await callsOf(page, 'resume_offload')).length === 1, 'resume_offload');
      assert.deepEqual(await callsOf(page, 'resume_offload'), [{ jobId: 'j1' }]);
      assert.equal(await card.getAttribute('data-phase'), 'PreFlight');
      assert.equal(await textOf(card.getByTestId('card-name')), 'Resumed Offload');
    });
  });

  test('settings gate chimes and notifications; completions and errors tell their own text', async () => {
    const fake = shell({
      answers: { get_settings: ok(settings({ sound: { warning: false, volume: 2 }, notification: { taskComplete: false } })) },
    });
    await withInterface({ shell: fake, audioSpy: true }, async (page) => {
      await listening(page);
      // The answer is taken within the task that made the call, before any later step of the test.
      await until(async () => (await callsOf(page, 'get_settings')).length === 1, 'the settings');
      await emit(page, 'j2', { type: 'phaseChanged', phase: 'Copying', message: '', name: 'B002' });
      await emit(page, 'j2', { type: 'warning', message: 'Slow destination' });
      await emit(page, 'j2', {
        type: 'complete',
        totalFiles: 10,
        totalBytes: 4.25 * 1024 ** 3,
        durationSecs: 125.4,
        mhlPaths: ['/media/u/RAID/ascmhl/0001_B002_2026-03-12_090000Z.mhl'],
        failedFiles: 0,
      });
      const card = page.locator('[data-job-id="j2"]');
      assert.equal(await textOf(card.getByTestId('card-phase')), 'Complete');
      assert.equal(await card.evaluate((el) => el.className), 'job-card job-card--complete');
      assert.equal(await textOf(card.getByTestId('card-complete')), '✓10 files copied in 2m 5s — 4.3 GB TotalMHL');

      await emit(page, 'j3', { type: 'error', message: '' });
      await emit(page, 'j4', { type: 'error', message: 'Source disappeared: /media/u/C003' });
      assert.equal(await textOf(page.locator('[data-job-id="j4"]').getByTestId('card-error')), 'Source disappeared: /media/u/C003');
      assert.equal(await textOf(page.locator('[data-job-id="j3"]').getByTestId('card-name')), 'Offload j3…');

      await until(async () => (await page.evaluate(() => window.__fakeShell.notifications.length)) === 2, 'the notifications');
      assert.deepEqual(await page.evaluate(() => window.__fakeShell.notifications), [
        ['Korvel', 'Offload failed'],
        ['Korvel', 'Source disappeared: /media/u/C003'],
      ]);
      const audio = await page.evaluate(() => window.__audioSpy);
      // No warning chime; the completion chord at full loudness (the volume of 2 counts as 1).
      assert.deepEqual(audio.notes.slice(0, 4).map((n) => n.frequency[0][1]), [523, 659, 784, 1047]);
      assert.ok(Math.abs(audio.notes[0].gain[0][1] - 0.3) < 1e-9);
      assert.equal(audio.notes.length, 4 + 3 + 3);
      assert.deepEqual(await page.evaluate(() => window.__fakeShell.permissionCalls), ['permission']);
    });
  });

  test('without permission no notification is shown and none is requested', async () => {
    const fake = shell({ permission: 'denied' });
    await withInterface({ shell: fake }, async (page) => {
      await listening(page);
      await emit(page, 'j5', { type: 'complete', totalFiles: 1, totalBytes: 1, durationSecs: 1, mhlPaths: [], failedFiles: 1 });
      // The notification is decided within the task that took the event.
      await page.locator('[data-job-id="j5"][data-phase="Failed"]').waitFor();
      assert.deepEqual(await page.evaluate(() => window.__fakeShell.notifications), []);
      assert.deepEqual(await page.evaluate(() => window.__fakeShell.permissionCalls), ['permission']);
    });
  });

  test('a finished card offers the actions of its row at once, with the time of the whole run', async () => {
    const row = { id: 'f1', name: 'F001', status: 'completed', sourcePath: '/media/F001', totalTasks: 2, completedTasks: 2, failedTasks: 0, totalBytes: 2 * MiB, copiedBytes: 2 * MiB, progressPercent: 100 };
    const fake = shell({ answers: { list_jobs: ok([row]), rerun_offload: ok('f2') } });
    await withInterface({ shell: fake }, async (page) => {
      await listening(page);
      await emit(page, 'f1', { type: 'phaseChanged', phase: 'Copying', message: '', name: 'F001' });
      await emit(page, 'f1', { type: 'jobProgress', completedFiles: 2, totalFiles: 2, completedBytes: 2 * MiB, totalBytes: 2 * MiB, phase: 'Copying', elapsedSecs: 4, message: '' });
      await emit(page, 'f1', { type: 'phaseChanged', phase: 'Transcoding', message: 'Generating proxies...' });
      await emit(page, 'f1', { type: 'complete', totalFiles: 2, totalBytes: 2 * MiB, durationSecs: 34, mhlPaths: [], failedFiles: 0 });
      const card = page.locator('[data-testid="live-card"][data-job-id="f1"]');
      await until(async () => (await card.getAttribute('data-phase')) === 'Complete', 'the finished card');
      assert.equal(await textOf(card.getByTestId('card-stats')), '2/2 files · 2 MB / 2 MB · 34s');
      assert.match(await textOf(card.getByTestId('card-complete')), /2 files copied in 34s/);
      assert.equal(await page.getByTestId('history-row').count(), 0, 'the job shows once, as its card');
      await card.getByTestId('card-expand').click();
      await card.getByTestId('row-rerun').waitFor();
      assert.deepEqual(await card.getByTestId('row-actions').locator('button').allTextContents(), ['Re-run', 'Save as Preset', 'Delete']);
      await card.getByTestId('row-rerun').click();
      await page.locator('[data-testid="live-card"][data-job-id="f2"]').waitFor();
      assert.deepEqual(await callsOf(page, 'rerun_offload'), [{ originalJobId: 'f1' }]);
    });
  });

  test('a card counts what was written: an estimate once a rate is measured, the last figures at a failure, what was made at the end', async () => {
    const start = new Date('2026-03-12T09:00:00Z');
    await withInterface({ shell: shell(), clock: start }, async (page) => {
      await listening(page);
      await page.clock.pauseAt(new Date(start.getTime() + 60000));
      const card = (id) => page.locator(`[data-testid="live-card"][data-job-id="${id}"]`);
      const stats = (id) => card(id).getByTestId('card-stats').textContent();
      const progress = (completedBytes, completedFiles, elapsedSecs) =>
        emit(page, 'e1', { type: 'jobProgress', completedFiles, totalFiles: 24, completedBytes, totalBytes: 1200 * MiB, phase: 'SourceVerify', elapsedSecs, message: '' });

      // A phase that begins a minute into the run: its first figures hold one small read and measure no rate.
      await emit(page, 'e1', { type: 'phaseChanged', phase: 'PreFlight', message: '', name: 'E001' });
      await emit(page, 'e1', { type: 'phaseChanged', phase: 'SourceVerify', message: '' });
      await progress(64 * 1024, 0, 60);
      await until(async () => (await stats('e1')).startsWith('0/24 files · 64 KB / 1.2 GB'), 'the first figures');
      assert.doesNotMatch(await stats('e1'), /ETA/);
      // Two seconds later 200 MiB more: the estimate is the rest at that rate.
      await page.clock.fastForward(2000);
      await progress(64 * 1024 + 200 * MiB, 4, 62);
      await until(async () => (await stats('e1')).startsWith('4/24 files · 200.1 MB / 1.2 GB'), 'the next figures');
      assert.match(await stats('e1'), / · ETA 10s · /);

      // Figures the 2 s rule held back are the card's once the run fails.
      await page.clock.fastForward(500);
      await progress(300 * MiB, 7, 62.5);
      assert.match(await stats('e1'), /^4\/24 files/);
      await emit(page, 'e1', { type: 'error', message: 'Source "/media/CARD" is no longer mounted' });
      await until(async () => (await card('e1').getAttribute('data-phase')) === 'Failed', 'the failure');
      assert.match(await stats('e1'), /^7\/24 files · 300 MB \/ 1\.2 GB/);

      // At the end the card holds what the job made: the files all of whose copies were made, and their bytes.
      await emit(page, 's1', { type: 'phaseChanged', phase: 'Copying', message: '', name: 'S001' });
      await emit(page, 's1', {
        type: 'complete', totalFiles: 24, totalBytes: 1200 * MiB, durationSecs: 30, mhlPaths: [], failedFiles: 6, completedFiles: 18, completedBytes: 114 * MiB,
      });
      await until(async () => (await card('s1').getAttribute('data-phase')) === 'Failed', 'the end with failures');
      assert.equal(await stats('s1'), '18/24 files · 114 MB / 1.2 GB · 30s');
    });
  });

  test('a run that lost one drive while the other was sealed ends with each destination\'s copies and the stored status', async () => {
    await withInterface({ shell: shell() }, async (page) => {
      await listening(page);
      const card = page.locator('[data-testid="live-card"][data-job-id="d1"]');
      await emit(page, 'd1', { type: 'phaseChanged', phase: 'Copying', message: '', name: 'Day 2' });
      await emit(page, 'd1', { type: 'jobProgress', completedFiles: 8, totalFiles: 26, completedBytes: 200 * MiB, totalBytes: 671.8 * MiB, phase: 'Copying', elapsedSecs: 4, message: '' });
      await until(async () => (await textOf(card.getByTestId('card-stats'))).startsWith('8/26 files'), 'the running figures');
      await emit(page, 'd1', {
        type: 'complete', totalFiles: 26, totalBytes: 671.8 * MiB, durationSecs: 40, mhlPaths: ['/media/u/RAID/ascmhl/0001_RAID_2026-03-12_090040Z.mhl'],
        failedFiles: 26, completedFiles: 0, completedBytes: 0, status: 'completed_with_errors',
        destinations: [
          { path: '/media/u/RAID', totalCopies: 26, completedCopies: 26, failedCopies: 0, pendingCopies: 0, totalBytes: 671.8 * MiB, completedBytes: 671.8 * MiB, sealed: true },
          { path: '/media/u/SHUTTLE', totalCopies: 26, completedCopies: 0, failedCopies: 26, pendingCopies: 0, totalBytes: 671.8 * MiB, completedBytes: 0, sealed: false },
        ],
      });
      await until(async () => (await card.getAttribute('data-phase')) === 'Failed', 'the end of the run');
      assert.equal(await textOf(card.getByTestId('card-phase')), 'COMPLETED WITH ERRORS');
      assert.equal(await card.evaluate((el) => el.className), 'job-card job-card--failed');
      assert.equal(await textOf(card.getByTestId('card-stats')), '26/52 copies · 671.8 MB / 1.3 GB · 40s');
      assert.deepEqual(await card.getByTestId('card-destination').allTextContents(), ['RAID 26/26 copies · sealed', 'SHUTTLE 0/26 copies · 26 failed']);
      assert.deepEqual(await card.getByTestId('card-destination').evaluateAll((els) => els.map((el) => el.title)), ['/media/u/RAID', '/media/u/SHUTTLE']);
      assert.equal(await textOf(card.getByTestId('card-failed').locator('span').nth(1)), '26 copies failed, 26 succeeded');
      await card.getByTestId('card-recover').waitFor();
      assert.equal(await card.getByTestId('card-progress').locator('div').evaluate((d) => d.style.width), '50%');
    });
  });

  test("a running card's longest figures fit their one line in the narrowest window, in both languages, and a new figure leaves the card's size as it was", async () => {
    const start = new Date('2026-03-12T09:00:00Z');
    for (const [locale, files] of [['en-US', 'files'], ['zh-CN', '个文件']]) {
      await withInterface({ shell: shell(), clock: start, locale, viewport: { width: 960, height: 600 } }, async (page) => {
        await listening(page);
        await holdClock(page, start);
        const card = page.locator('[data-testid="live-card"][data-job-id="w1"]');
        const progress = (completedBytes, completedFiles, elapsedSecs) =>
          emit(page, 'w1', { type: 'jobProgress', completedFiles, totalFiles: 20000, completedBytes, totalBytes: 1023.9 * 1024 * MiB, phase: 'SourceVerify', elapsedSecs, message: '' });
        await emit(page, 'w1', { type: 'phaseChanged', phase: 'SourceVerify', message: '', name: 'A001' });
        await emit(page, 'w1', { type: 'sourceHashCompleted', relPath: `CLIPS/${'A001C0001_230101_R1AB_'.repeat(8)}.mov`, fileIndex: 0, totalFiles: 20000 });
        await progress(1.5 * GB, 11, 3600);
        await page.clock.fastForward(2000);
        await progress(1.8 * GB, 19999, 3725);
        const stats = card.getByTestId('card-stats');
        await until(async () => / · ETA /.test(await stats.textContent()), 'the figures with a speed and an estimate');
        assert.match(await stats.textContent(), new RegExp(`^19999/20000 ${files} · 1\\.7 GB / 1023\\.9 GB · [\\d.]+ MB/s · ETA \\d+m \\d+s · 62m 5s$`));
        const fit = (el) => ({ scroll: el.scrollWidth, client: el.clientWidth, height: el.getBoundingClientRect().height });
        const line = await stats.evaluate(fit);
        assert.ok(line.scroll <= line.client, `the figures fit their line (${line.scroll} of ${line.client} px)`);
        assert.ok(line.height <= 18, `the figures take one line (${line.height} px)`);
        const name = card.getByTestId('card-current-file');
        assert.equal(await name.evaluate((el) => getComputedStyle(el).textOverflow), 'ellipsis', 'a long file name ends in an ellipsis');
        const size = await card.evaluate((el) => [el.offsetWidth, el.offsetHeight]);
        await emit(page, 'w1', { type: 'sourceHashCompleted', relPath: 'CLIPS/B.mov', fileIndex: 20000, totalFiles: 20000 });
        await until(async () => (await name.textContent()) === '[HASH] CLIPS/B.mov', 'the next file');
        assert.deepEqual(await card.evaluate((el) => [el.offsetWidth, el.offsetHeight]), size, "the card's size is that of its lines, not of what they say");
      });
    }
  });

  test('a paused card whose offload no longer runs is resumed from its tasks', async () => {
    const row = { id: 'j6', name: 'C003', status: 'paused', sourcePath: '/media/u/C003', totalTasks: 4, completedTasks: 2, failedTasks: 0, totalBytes: 400, copiedBytes: 200, progressPercent: 50 };
    const fake = shell({
      answers: { list_jobs: ok([row]), resume_paused_offload: failed('No active workflow for job j6'), resume_offload: ok('j6') },
    });
    await withInterface({ shell: fake }, async (page) => {
      await listening(page);
      await page.locator('[data-testid="history-row"][data-job-id="j6"]').waitFor();
      await emit(page, 'j6', { type: 'paused' });
      const card = page.locator('[data-testid="live-card"][data-job-id="j6"]');
      assert.equal(await page.locator('[data-testid="history-row"][data-job-id="j6"]').count(), 0, 'a card replaces the row');
      await card.getByTestId('card-resume').click();
      await until(async () => (await callsOf(page, 'resume_offload')).length === 1, 'the fallback');
      assert.deepEqual(await callsOf(page, 'resume_paused_offload'), [{ jobId: 'j6' }]);
      assert.deepEqual(await callsOf(page, 'resume_offload'), [{ jobId: 'j6' }]);
      assert.equal(await textOf(card.getByTestId('card-name')), 'C003');
      assert.equal(await card.getAttribute('data-paused'), 'false');
    });
  });

  test('a pause the run refuses (it is sealing) leaves the card running and says why', async () => {
    const fake = shell({ answers: { pause_offload: failed('Job j7 is finishing and can no longer be paused') } });
    await withInterface({ shell: fake }, async (page) => {
      await listening(page);
      await emit(page, 'j7', { type: 'phaseChanged', phase: 'Sealing', message: 'Writing ASC MHL', name: 'D001' });
      const card = page.locator('[data-testid="live-card"][data-job-id="j7"]');
      await card.getByTestId('card-pause').click();
      await until(async () => (await callsOf(page, 'pause_offload')).length === 1, 'pause_offload');
      await until(async () => (await card.getAttribute('data-paused')) === 'false', 'the card running again');
      assert.equal(await textOf(page.getByTestId('jobs-error').locator('span')), 'Job j7 is finishing and can no longer be paused');
      assert.notEqual(await textOf(card.getByTestId('card-phase')), 'PAUSED');
    });
  });
});

describe('history rows and the toolbar', () => {
  const rows = [
    { id: 'a1111111-0000', name: 'A014', status: 'completed', sourcePath: '/media/u/A014', totalTasks: 96, completedTasks: 96, failedTasks: 0, totalBytes: 384 * GB, copiedBytes: 384 * GB, progressPercent: 100 },
    { id: 'b2222222-0000', name: 'B007', status: 'completed_with_errors', sourcePath: '/media/u/B007', totalTasks: 24, completedTasks: 22, failedTasks: 2, totalBytes: 120 * GB, copiedBytes: 109.2 * GB, progressPercent: 91 },
    { id: 'c3333333-0000', name: '', status: 'archived', sourcePath: '/media/u/X', totalTasks: 0, completedTasks: 0, failedTasks: 0, totalBytes: 0, copiedBytes: 0, progressPercent: 0 },
  ];

  test('rows show their status and send each action with the job id', async () => {
    const fake = shell({ answers: { list_jobs: ok(rows), rerun_offload: ok('r-new'), resume_offload: failed('No pending tasks for job b2222222-0000') } });
    await withInterface({ shell: fake }, async (page) => {
      const list = page.getByTestId('history-row');
      await until(async () => (await list.count()) === 3, 'the rows');
      assert.deepEqual(await list.getByTestId('history-status').allTextContents(), ['COMPLETED', 'COMPLETED WITH ERRORS', 'ARCHIVED']);
      assert.deepEqual(
        await list.getByTestId('history-status').evaluateAll((b) => b.map((x) => x.className)),
        ['status-badge status-badge--completed', 'status-badge status-badge--failed', 'status-badge'],
      );
      assert.equal(await textOf(list.nth(2).locator('.job-name')), 'Offload c3333333…');
      // The history counts copies (a file on each destination), and says so.
      assert.equal(await textOf(list.nth(1).locator('.job-stats')), '22/24 copies · 101.7 GB / 111.8 GB');

      const b007 = list.nth(1);
      await b007.getByTestId('row-expand').click();
      assert.deepEqual(await b007.locator('.job-detail-label').allTextContents(), ['Source Card / Directory', 'Status', 'Copies', 'Size', 'failed', 'Total']);
      assert.equal(await textOf(b007.locator('.job-detail-value').nth(4)), '91.0%');
      assert.deepEqual(await b007.locator('.job-actions button').allTextContents(), ['Recover', 'Re-run', 'Save as Preset', 'Delete']);
      await b007.getByTestId('row-recover').click();
      assert.equal(await textOf(page.getByTestId('jobs-error').locator('span')), 'No pending tasks for job b2222222-0000');
      assert.equal(await page.locator('[data-testid="live-card"]').count(), 0, 'a failed recovery leaves no card');

      await b007.getByTestId('row-rerun').click();
      await page.locator('[data-testid="live-card"][data-job-id="r-new"]').waitFor();
      assert.equal(await textOf(page.locator('[data-job-id="r-new"]').getByTestId('card-name')), 'B007 (Re-run)');
      assert.deepEqual(await callsOf(page, 'rerun_offload'), [{ originalJobId: 'b2222222-0000' }]);

      await list.nth(0).getByTestId('row-expand').click();
      assert.deepEqual(await list.nth(0).locator('.job-actions button').allTextContents(), ['Re-run', 'Save as Preset', 'Delete']);
      await list.nth(0).getByTestId('row-delete').click();
      const confirm = page.getByTestId('confirm-dialog');
      assert.equal(await textOf(confirm.locator('h3')), 'Confirm Deletion');
      await confirm.getByTestId('confirm-cancel').click();
      assert.equal((await callsOf(page, 'delete_job')).length, 0);
      await list.nth(0).getByTestId('row-delete').click();
      await confirm.getByTestId('confirm-ok').click();
      await until(async () => (await callsOf(page, 'delete_job')).length === 1, 'delete_job');
      assert.deepEqual(await callsOf(page, 'delete_job'), [{ jobId: 'a1111111-0000' }]);

      // The name is asked in the application's own dialog.
      await list.nth(0).getByTestId('row-save-preset').click();
      await page.getByTestId('preset-name-input').fill('  Day plan  ');
      await page.getByTestId('preset-name-save').click();
      assert.equal(await textOf(page.getByTestId('jobs-toast')), 'Preset saved: Day plan');
      assert.deepEqual(await callsOf(page, 'save_job_as_preset'), [{ jobId: 'a1111111-0000', presetName: 'Day plan' }]);
    });
  });

  test('a job that ended with errors with every copy made is offered Recover', async () => {
    const row = { id: 'd4444444-0000', name: 'D001', status: 'completed_with_errors', sourcePath: '/media/u/D001', totalTasks: 8, completedTasks: 8, failedTasks: 0, totalBytes: 800, copiedBytes: 800, progressPercent: 100 };
    const fake = shell({ answers: { list_jobs: ok([row]), resume_offload: ok('d4444444-0000') } });
    await withInterface({ shell: fake }, async (page) => {
      const item = page.locator('[data-testid="history-row"][data-job-id="d4444444-0000"]');
      await item.getByTestId('row-expand').click();
      assert.deepEqual(await item.locator('.job-actions button').allTextContents(), ['Recover', 'Re-run', 'Save as Preset', 'Delete']);
      await item.getByTestId('row-recover').click();
      await until(async () => (await callsOf(page, 'resume_offload')).length === 1, 'resume_offload');
      assert.deepEqual(await callsOf(page, 'resume_offload'), [{ jobId: 'd4444444-0000' }]);
    });
  });

  test('rows count copies in Chinese too', async () => {
    await withInterface({ locale: 'zh-CN', shell: shell({ answers: { list_jobs: ok(rows) } }) }, async (page) => {
      const list = page.getByTestId('history-row');
      await until(async () => (await list.count()) === 3, 'the rows');
      assert.equal(await textOf(list.nth(1).locator('.job-stats')), '22/24 份拷贝 · 101.7 GB / 111.8 GB');
      await list.nth(1).getByTestId('row-expand').click();
      assert.equal((await list.nth(1).locator('.job-detail-label').allTextContents())[2], '拷贝');
    });
  });

  test('the toolbar acts on the selection and on all active cards', async () => {
    const fake = shell({ answers: { list_jobs: ok(rows) } });
    await withInterface({ shell: fake }, async (page) => {
      await listening(page);
      await until(async () => (await page.getByTestId('history-row').count()) === 3, 'the rows');
      const toolbar = page.getByTestId('job-toolbar');
      assert.equal(await toolbar.getByRole('button', { name: 'Pause All' }).isDisabled(), true);
      await emit(page, 'live-1', { type: 'phaseChanged', phase: 'Copying', message: '', name: 'Live' });
      assert.equal(await toolbar.getByRole('button', { name: 'Pause All' }).isDisabled(), false);

      await toolbar.getByRole('button', { name: 'Select All', exact: true }).click();
      assert.equal(await textOf(toolbar.locator('.btn-toolbar--warning')), 'Pause Selected (4)');
      await toolbar.locator('.btn-toolbar--warning').click();
      await until(async () => (await callsOf(page, 'batch_pause')).length === 1, 'batch_pause');
      assert.deepEqual((await callsOf(page, 'batch_pause'))[0].jobIds.sort(), ['a1111111-0000', 'b2222222-0000', 'c3333333-0000', 'live-1']);

      await toolbar.getByRole('button', { name: 'Terminate All' }).click();
      assert.equal(await textOf(page.getByTestId('confirm-dialog').locator('p')), 'Are you sure you want to terminate the selected tasks? This action cannot be undone.');
      await page.getByTestId('confirm-ok').click();
      await until(async () => (await callsOf(page, 'batch_terminate')).length === 1, 'batch_terminate');
      assert.deepEqual(await callsOf(page, 'batch_terminate'), [{ jobIds: ['live-1'] }]);
      assert.equal(await page.locator('[data-job-id="live-1"]').getAttribute('data-phase'), 'Terminated');
      assert.equal(await textOf(page.locator('[data-job-id="live-1"]').getByTestId('card-phase')), 'TERMINATED');
      assert.equal(await toolbar.locator('.btn-toolbar--warning').count(), 0, 'the selection is cleared');

      await toolbar.getByRole('button', { name: 'Deselect All', exact: true }).click();
      await page.getByTestId('row-select').nth(1).check();
      await toolbar.getByRole('button', { name: 'Delete Selected (1)' }).click();
      await page.getByTestId('confirm-ok').click();
      await until(async () => (await callsOf(page, 'batch_delete')).length === 1, 'batch_delete');
      assert.deepEqual(await callsOf(page, 'batch_delete'), [{ jobIds: ['b2222222-0000'] }]);
    });
  });

  test('with no jobs the toolbar is hidden and the empty state shows', async () => {
    await withInterface({ shell: shell() }, async (page) => {
      await until(async () => (await callsOf(page, 'list_jobs')).length >= 1, 'list_jobs');
      assert.equal(await textOf(page.getByTestId('jobs-empty').locator('h3')), 'No active jobs');
      assert.equal(await textOf(page.getByTestId('jobs-empty').locator('p')), 'Insert a card and click "New Offload" to start copying.');
      assert.equal(await page.getByTestId('job-toolbar').count(), 0);
    });
  });
});

describe('volumes view', () => {
  const TB = 1024 ** 4;
  const vol = (name, deviceType, totalBytes, availableBytes, flags = {}) => ({
    id: `id-${name}`,
    name,
    mountPoint: `/media/u/${name}`,
    totalBytes,
    availableBytes,
    deviceType,
    fileSystem: 'ext4',
    serialNumber: null,
    isMounted: true,
    usagePercent: totalBytes > 0 ? ((totalBytes - availableBytes) / totalBytes) * 100 : 0,
    isLow: false,
    isCritical: false,
    ...flags,
  });
  const volumes = [
    vol('RAID_A', 'RAID', 32 * TB, 12 * TB),
    vol('T7', 'SSD', 1000, 150, { usagePercent: 85, isLow: true }),
    vol('CACHE', 'SSD', 1000, 5, { usagePercent: 99.6, isLow: true, isCritical: true }),
    vol('NAS', 'Network', 0, 0, { fileSystem: '' }),
    vol('ODD', 'Unknown', 0, 0),
    vol('ARCHIVE', 'HDD', 1000, 400, { isMounted: false, usagePercent: 60.4 }),
  ];

  test('cards show space, usage and state; a click opens the drive; "Copy From" starts an offload from it', async () => {
    const fake = shell({ queues: { list_volumes: [ok(volumes), failed('Cannot list volumes')] } });
    // The page's clock is held: the refresh, not the view's poll, takes the
    // second answer however long this machine takes to get there.
    await withInterface({ shell: fake, clock: Date.UTC(2026, 2, 12, 8), clockHeld: true }, async (page) => {
      await page.locator('.nav-item', { hasText: 'Volumes' }).click();
      const cards = page.getByTestId('volume-card');
      await until(async () => (await cards.count()) === 6, 'the volumes');
      assert.deepEqual(await cards.evaluateAll((cs) => cs.map((c) => c.className)), [
        'volume-card',
        'volume-card low',
        'volume-card critical',
        'volume-card',
        'volume-card',
        'volume-card unmounted',
      ]);
      assert.deepEqual(await cards.getByTestId('volume-space').allTextContents(), [
        '12 TB free / 32 TB',
        '150 B free / 1000 B',
        '5 B free / 1000 B',
        'Network Storage',
        'Unknown capacity',
        '400 B free / 1000 B',
      ]);
      assert.deepEqual(await cards.getByTestId('volume-percent').allTextContents(), [
        '63% used',
        '85% usedLOW',
        '100% usedCRITICAL',
        'No capacity limit',
        '—',
        '60% used',
      ]);
      assert.deepEqual(await cards.getByTestId('usage-bar').evaluateAll((bars) => bars.map((b) => getComputedStyle(b).backgroundColor)), [
        'rgb(34, 197, 94)',
        'rgb(245, 158, 11)',
        'rgb(239, 68, 68)',
        'rgb(34, 197, 94)',
      ]);
      assert.deepEqual(await cards.getByTestId('volume-type').allTextContents(), [
        'RAID · ext4',
        'SSD · ext4',
        'SSD · ext4',
        'Network',
        'Unknown · ext4',
        'HDD · ext4 · Unmounted',
      ]);
      assert.equal(await cards.nth(5).getByTestId('volume-quick-copy').count(), 0);
      assert.equal(await textOf(page.getByTestId('volumes-refresh')), 'Refresh');

      await cards.nth(5).click();
      await cards.nth(0).click();
      await until(async () => (await callsOf(page, 'reveal_in_finder')).length === 1, 'reveal_in_finder');
      assert.deepEqual(await callsOf(page, 'reveal_in_finder'), [{ path: '/media/u/RAID_A' }]);

      // An unsuccessful answer after a good one keeps the list.
      await page.getByTestId('volumes-refresh').click();
      await until(async () => (await callsOf(page, 'list_volumes')).length === 2, 'the refresh');
      await rendered(page);
      assert.equal(await cards.count(), 6);

      await cards.nth(1).getByTestId('volume-quick-copy').click();
      const dialog = page.getByTestId('new-offload-dialog');
      await dialog.waitFor();
      assert.equal(await page.getByTestId('volumes-view').count(), 0, 'the jobs view is shown');
      assert.equal(await dialog.getByTestId('offload-source').inputValue(), '/media/u/T7');
      assert.equal((await callsOf(page, 'reveal_in_finder')).length, 1, '"Copy From" does not open the file manager');

      // The quick-copy source stays for the next opening until the dialog is cancelled.
      await dialog.getByTestId('offload-cancel').click();
      await page.getByTestId('new-offload-button').click();
      assert.equal(await page.getByTestId('offload-source').inputValue(), '');
    });
  });

  test('the list is polled every 5 s only while the view is shown', async () => {
    const fake = shell({ answers: { list_volumes: ok(volumes) } });
    const start = new Date('2026-03-12T09:00:00Z');
    await withInterface({ shell: fake, clock: start }, async (page) => {
      // The page's time moves only when the test moves it, so that a slow
      // step adds no poll of its own.
      await holdClock(page, start);
      await page.locator('.nav-item', { hasText: 'Volumes' }).click();
      await until(async () => (await callsOf(page, 'list_volumes')).length === 1, 'the first load');
      await page.clock.fastForward(5000);
      await until(async () => (await callsOf(page, 'list_volumes')).length === 2, 'the timer');
      await page.locator('.nav-item', { hasText: 'Jobs' }).click();
      await page.clock.fastForward(20000);
      assert.equal((await callsOf(page, 'list_volumes')).length, 2);
    });
  });
});

describe('preview mode', () => {
  test('the jobs view shows the samples and a started offload stays in its first phase', async () => {
    await withInterface({ session: { 'korvel-beta-dismissed': '1' } }, async (page) => {
      const rows = page.getByTestId('history-row');
      await until(async () => (await rows.count()) === 8, 'the sample jobs');
      await page.getByTestId('new-offload-button').click();
      const dialog = page.getByTestId('new-offload-dialog');
      await dialog.getByTestId('offload-browse-source').click();
      await dialog.getByTestId('offload-add-dest').click();
      await dialog.getByTestId('offload-add-dest').click();
      assert.equal(await dialog.getByTestId('offload-source').inputValue(), '/media/dit/ALEXA_A001');
      assert.deepEqual(await destPaths(dialog), ['/media/dit/RAID_SHUTTLE_01', '/media/dit/RAID_SHUTTLE_02']);
      await dialog.getByTestId('offload-start').click();
      const card = page.getByTestId('live-card');
      await card.waitFor();
      assert.match(await card.getAttribute('data-job-id'), /^demo-job-\d+$/);
      assert.equal(await card.getAttribute('data-phase'), 'PreFlight');
      assert.equal(await textOf(card.getByTestId('card-phase')), 'Pre-Flight');
    });
  });

  test('the views follow the language', async () => {
    await withInterface({ locale: 'zh-CN', session: { 'korvel-beta-dismissed': '1' } }, async (page) => {
      await page.getByTestId('history-row').first().waitFor();
      assert.equal(await textOf(page.locator('.view-header h1')), '任务');
      assert.equal(await textOf(page.getByTestId('history-status').first()), '已完成');
      await page.locator('.nav-item', { hasText: '卷宗' }).click();
      await page.getByTestId('volume-card').first().waitFor();
      assert.match(await textOf(page.getByTestId('volume-space').first()), /可用/);
    });
  });
});
