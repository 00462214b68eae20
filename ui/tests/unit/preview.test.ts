import { beforeEach, describe, expect, it } from 'vitest';
import { previewAnswer, previewDefaultSettings, resetPreviewStore } from '../../src/bridge/preview';
import type { AppSettings, CommandResult, JobInfo, VolumeInfoResponse, WorkflowPreset } from '../../src/bridge/types';

const NOW = new Date('2026-03-12T10:20:30Z');

function call<T>(name: string, args: Record<string, unknown> = {}): CommandResult<T> {
  const answer = previewAnswer(name, args, NOW) as CommandResult<T>;
  expect(Object.keys(answer).sort(), name).toEqual(['data', 'error', 'errorInfo', 'success']);
  return answer;
}

const data = <T>(name: string, args: Record<string, unknown> = {}): T => {
  const answer = call<T>(name, args);
  expect(answer.success, name).toBe(true);
  return answer.data as T;
};

beforeEach(() => resetPreviewStore());

describe('preview answers', () => {
  it('answers the version and the update check as bare records', () => {
    expect(previewAnswer('get_app_version', {}, NOW)).toMatchObject({
      version: '1.4.0',
      preRelease: 'beta.11',
      channel: 'beta',
      fullString: '1.4.0-beta.11',
      gitHash: null,
      buildTime: null,
    });
    expect(previewAnswer('check_for_update', {}, NOW)).toMatchObject({
      hasUpdate: false,
      downloadUrl: null,
      publishedAt: '2026-03-09T00:00:00Z',
    });
  });

  it('lists eight jobs with the sample statuses', () => {
    const jobs = data<JobInfo[]>('list_jobs');
    const count = (s: string) => jobs.filter((j) => j.status === s).length;
    expect(jobs).toHaveLength(8);
    expect([count('completed'), count('completed_with_errors'), count('pending'), count('paused'), count('terminated')]).toEqual([
      4, 1, 1, 1, 1,
    ]);
    const withErrors = jobs.find((j) => j.status === 'completed_with_errors')!;
    expect([withErrors.completedTasks, withErrors.totalTasks, withErrors.failedTasks]).toEqual([22, 24, 2]);
    expect(Math.round(withErrors.progressPercent)).toBe(91);
    expect(Math.round(jobs.find((j) => j.status === 'paused')!.progressPercent)).toBe(53);
    expect(Math.round(jobs.find((j) => j.status === 'terminated')!.progressPercent)).toBe(38);
  });

  it('lists six volumes: two RAID, three SSD with one critical, one unmounted low HDD', () => {
    const volumes = data<VolumeInfoResponse[]>('list_volumes');
    expect(volumes).toHaveLength(6);
    expect(volumes.filter((v) => v.deviceType === 'RAID')).toHaveLength(2);
    const ssd = volumes.filter((v) => v.deviceType === 'SSD');
    expect(ssd).toHaveLength(3);
    const critical = ssd.filter((v) => v.isCritical);
    expect(critical).toHaveLength(1);
    expect(Math.round(critical[0].usagePercent)).toBe(95);
    const hdd = volumes.filter((v) => v.deviceType === 'HDD');
    expect(hdd).toMatchObject([{ isMounted: false, isLow: true, isCritical: false }]);
  });

  it('creates, updates and deletes presets in the preview store', () => {
    expect(data<WorkflowPreset[]>('list_presets')).toHaveLength(3);
    expect(call('create_preset')).toMatchObject({ success: false, data: null, error: 'Missing presetData' });

    const base = data<WorkflowPreset[]>('list_presets')[0];
    const created = data<WorkflowPreset>('create_preset', { presetData: { ...base, id: '', name: 'Mine' } });
    expect(created.id).toBe(`preset-${NOW.getTime()}`);
    expect(created.createdAt).toBe(NOW.toISOString());
    expect(created.updatedAt).toBe(NOW.toISOString());
    expect(data<WorkflowPreset[]>('list_presets').map((p) => p.name)).toContain('Mine');

    expect(call('update_preset', { presetData: { ...base, id: 'nope' } })).toMatchObject({
      success: false,
      error: 'Preset not found',
    });
    data('update_preset', { presetData: { ...created, name: 'Renamed' } });
    expect(data<WorkflowPreset[]>('list_presets').find((p) => p.id === created.id)?.name).toBe('Renamed');

    expect(data('delete_preset', { presetId: created.id })).toBe(true);
    expect(data<WorkflowPreset[]>('list_presets')).toHaveLength(3);
  });

  it('saves a job as a preset with the fixed options', () => {
    const named = data<WorkflowPreset>('save_job_as_preset', { jobId: 'x', presetName: 'From job' });
    const unnamed = data<WorkflowPreset>('save_job_as_preset', { jobId: 'x' });
    expect(named.name).toBe('From job');
    expect(unnamed).toMatchObject({
      name: 'Saved Preset',
      hashAlgorithms: ['XXH64', 'SHA256'],
      generateProxies: false,
      proxyConfig: { format: 'H264', width: 1920, burnTimecode: true, crf: 24 },
      bufferSize: 4194304,
      maxRetries: 3,
      cascade: false,
      defaultDestPaths: [],
    });
    expect(data<WorkflowPreset[]>('list_presets')).toHaveLength(5);
  });

  it('keeps settings changes until reset', () => {
    const settings = data<AppSettings>('get_settings');
    expect(settings).toEqual(previewDefaultSettings());
    expect(settings.ioScheduling.ssd).toEqual({ maxConcurrent: 2, bufferSizeMb: 8 });
    expect(settings.cloud.provider).toEqual({ type: 'webdav', endpoint: '', username: '', password: '', root: '/' });

    data('save_settings', { settings: { ...settings, sound: { ...settings.sound, volume: 0.9 } } });
    expect(data<AppSettings>('get_settings').sound.volume).toBe(0.9);
    data('save_smtp_password', { password: 'secret' });
    expect(data<AppSettings>('get_settings').email.smtpPasswordSet).toBe(true);
    data('save_smtp_password', { password: '' });
    expect(data<AppSettings>('get_settings').email.smtpPasswordSet).toBe(false);

    expect(data<AppSettings>('reset_settings')).toEqual(previewDefaultSettings());
    expect(data<AppSettings>('get_settings').sound.volume).toBe(0.5);
  });

  it('hands out copies, so changing an answer leaves the store alone', () => {
    data<WorkflowPreset[]>('list_presets')[0].name = 'changed';
    data<AppSettings>('get_settings').offload.maxRetries = 99;
    expect(data<WorkflowPreset[]>('list_presets')[0].name).not.toBe('changed');
    expect(data<AppSettings>('get_settings').offload.maxRetries).toBe(3);
  });

  it('answers the offload commands with demo ids and counts', () => {
    const ms = NOW.getTime();
    expect(data('start_offload', { request: {} })).toBe(`demo-job-${ms}`);
    expect(data('rerun_offload', { originalJobId: 'a' })).toBe(`demo-rerun-${ms}`);
    expect(data('resume_offload', { jobId: 'job-7' })).toBe('job-7');
    expect(data('resume_offload')).toBe(`demo-resume-${ms}`);
    expect(data('batch_delete', { jobIds: ['a', 'b', 'c'] })).toBe(3);
    expect(data('batch_delete')).toBe(0);
    for (const name of ['pause_offload', 'terminate_offload', 'delete_job', 'reveal_in_finder']) expect(data(name)).toBe(true);
    expect(data('scan_source_size', { sourcePath: '/x' })).toEqual({ totalFiles: 342, totalBytes: 453.8e9 });
    expect(data('preflight_check', { destinations: [] })).toEqual([]);
  });

  it('answers the report, rushes-log and verification samples', () => {
    const day = '2026-03-12';
    expect(data('get_report_dates')).toEqual([day]);
    const report = data<{ date: string; jobs: unknown[]; totalJobs: number }>('get_day_report', { date: day });
    expect(report.date).toBe(day);
    expect(report.jobs).toHaveLength(4);
    expect(report.totalJobs).toBe(4);
    const job = data<{ tasks: { status: string }[]; destPaths: string[] }>('get_job_report', { jobId: 'x' });
    expect(job.tasks.map((t) => t.status).sort()).toEqual(['completed', 'completed', 'completed', 'failed', 'pending', 'skipped']);
    expect(job.destPaths).toHaveLength(2);
    const rushes = data<{ entries: unknown[]; summary: { totalReels: number } }>('get_rushes_log', { date: day });
    expect(rushes.entries).toHaveLength(4);
    expect(rushes.summary.totalReels).toBe(4);
    expect(data<string>('copy_rushes_log_clipboard', { date: day }).split('\n')).toHaveLength(2);
    expect(data('export_day_report', { date: day })).toBe('/tmp/korvel-report-demo.html');
    expect(data('export_rushes_log', { date: day })).toBe('/tmp/rushes-log-demo.csv');
    expect(data('export_debug_bundle')).toBe('/tmp/korvel-debug-demo.json');
    expect(data('verify_mhl_path', { path: '/media/x' })).toMatchObject({
      summary: { path: '/media/x', success: true, chainEntries: 1, passed: 42, failed: 0, missing: 0, verifiedGenerations: [1], durationSecs: 2.4 },
      issues: [],
    });
    expect(JSON.parse(data<string>('get_job_config', { jobId: 'x' }))).toHaveProperty('job_id');
    expect(data('get_error_log', { filter: {} })).toEqual([]);
  });

  it('answers success without data for commands it has no sample of', () => {
    for (const name of ['benchmark_dest_speed', 'detect_conflicts', 'test_cloud_connection', 'no_such_command']) {
      expect(call(name)).toEqual({ success: true, data: null, error: null, errorInfo: null });
    }
  });
});
