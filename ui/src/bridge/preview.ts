// Sample answers of preview mode: the interface runs in an ordinary browser with
// these records in place of the back end. Shapes are those of the real commands.
import { PRODUCT_URL } from '../links';
import type {
  AppSettings,
  CommandResult,
  DayReport,
  JobInfo,
  JobReport,
  JobSummary,
  MhlVerifyReport,
  RushesLogEntry,
  RushesLogReport,
  TaskDetail,
  UpdateCheckResult,
  VersionInfo,
  VolumeInfoResponse,
  WorkflowPreset,
} from './types';

const GiB = 1024 ** 3;
const TiB = 1024 ** 4;

function ok<T>(data: T): CommandResult<T> {
  return { success: true, data, error: null, errorInfo: null };
}

function fail(error: string): CommandResult<never> {
  return { success: false, data: null, error, errorInfo: null };
}

const pad = (n: number) => String(n).padStart(2, '0');

/** Year-month-day of a UTC date, as the back end names report days. */
export function utcDay(now: Date): string {
  return now.toISOString().slice(0, 10);
}

function localStamp(now: Date): string {
  return (
    `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())} ` +
    `${pad(now.getHours())}:${pad(now.getMinutes())}:${pad(now.getSeconds())}`
  );
}

function job(
  id: string,
  name: string,
  status: JobInfo['status'],
  sourcePath: string,
  totalTasks: number,
  completedTasks: number,
  failedTasks: number,
  totalBytes: number,
  share: number,
): JobInfo {
  const copiedBytes = Math.round(totalBytes * share);
  return {
    id,
    name,
    status,
    sourcePath,
    totalTasks,
    completedTasks,
    failedTasks,
    totalBytes,
    copiedBytes,
    progressPercent: totalBytes > 0 ? (copiedBytes / totalBytes) * 100 : 0,
  };
}

const sampleJobs: readonly JobInfo[] = [
  job('5f0c2a9e-a014-4d1b-9c3e-7a2b1e0d4f11', 'Day 3 · A-Cam · A014', 'completed', '/media/dit/A014R2EC', 96, 96, 0, 384 * GiB, 1),
  job('8b41d7c2-b007-4e6a-8f20-3c9d5a1b7e22', 'Day 3 · B-Cam · B007', 'completed_with_errors', '/media/dit/B007_SSD', 24, 22, 2, 120 * GiB, 0.91),
  job('c3e95f10-5012-4a7b-b6d4-9e8f2c3a1d33', 'Day 3 · Sound Roll 12', 'pending', '/media/dit/SOUND_12', 36, 0, 0, 4.5 * GiB, 0),
  job('2d7a6b48-c002-4f9e-a1c5-6b3e8d2f0a44', 'Day 3 · C-Cam · C002', 'paused', '/media/dit/C002_CFX', 64, 34, 0, 256 * GiB, 0.53),
  job('9e1f3c5a-a013-4b2d-8e7f-1a4c6d9b2e55', 'Day 2 · A-Cam · A013', 'terminated', '/media/dit/A013R2EC', 80, 30, 0, 320 * GiB, 0.38),
  job('4a8c2e6f-a012-4d3b-9f1e-5c7a3b8d1f66', 'Day 2 · A-Cam · A012', 'completed', '/media/dit/A012R2EC', 88, 88, 0, 352 * GiB, 1),
  job('7b3d9f1a-b006-4e5c-a2d8-8f1b4c6e3a77', 'Day 2 · B-Cam · B006', 'completed', '/media/dit/B006_SSD', 40, 40, 0, 96 * GiB, 1),
  job('1c6e4a8b-d001-4f7a-b3e9-2d5f8a1c4b88', 'Day 1 · Drone · D001', 'completed', '/media/dit/DJI_D001', 30, 30, 0, 42 * GiB, 1),
];

function volume(
  id: string,
  name: string,
  deviceType: VolumeInfoResponse['deviceType'],
  fileSystem: string,
  totalBytes: number,
  availableBytes: number,
  isMounted = true,
): VolumeInfoResponse {
  return {
    id,
    name,
    mountPoint: `/media/dit/${name}`,
    totalBytes,
    availableBytes,
    deviceType,
    fileSystem,
    serialNumber: null,
    isMounted,
    usagePercent: totalBytes > 0 ? ((totalBytes - availableBytes) / totalBytes) * 100 : 0,
    isLow: availableBytes < 10 * GiB,
    isCritical: availableBytes < GiB,
  };
}

const sampleVolumes: readonly VolumeInfoResponse[] = [
  volume('0b6c7f4e-2a51-5d8e-9c13-4f7a2e6b1d01', 'RAID_SHUTTLE_A', 'RAID', 'ext4', 32 * TiB, 19.4 * TiB),
  volume('1c7d8a5f-3b62-5e9f-8d24-5a8b3f7c2e02', 'RAID_SHUTTLE_B', 'RAID', 'xfs', 32 * TiB, 22.1 * TiB),
  volume('2d8e9b6a-4c73-5f1a-9e35-6b9c4a8d3f03', 'T7_SHUTTLE_01', 'SSD', 'exfat', 2000398934016, 1210000000000),
  volume('3e9f1c7b-5d84-5a2b-8f46-7c1d5b9e4a04', 'T7_SHUTTLE_02', 'SSD', 'exfat', 2000398934016, 640000000000),
  volume('4f1a2d8c-6e95-5b3c-9a57-8d2e6c1f5b05', 'MEDIA_CACHE', 'SSD', 'ext4', 16 * GiB, 0.8 * GiB),
  volume('5a2b3e9d-7f16-5c4d-8b68-9e3f7d2a6c06', 'ARCHIVE_HDD_04', 'HDD', 'ext4', 4000787030016, 8 * GiB, false),
];

function samplePresets(): WorkflowPreset[] {
  const stamp = '2026-01-12T09:00:00Z';
  return [
    {
      id: 'preset-standard',
      name: 'Standard Offload',
      description: 'Two checksums, full verification and an ASC MHL seal on every destination.',
      hashAlgorithms: ['XXH64', 'SHA256'],
      generateProxies: false,
      proxyConfig: { format: 'H264', width: 1920, burnTimecode: true, crf: 24 },
      autoExportReport: false,
      sourceVerify: true,
      postVerify: true,
      generateMhl: true,
      bufferSize: 4194304,
      maxRetries: 3,
      cascade: false,
      defaultDestPaths: [],
      createdAt: stamp,
      updatedAt: stamp,
    },
    {
      id: 'preset-dailies',
      name: 'Fast Dailies',
      description: 'XXH3 only, cascade to the shuttle drives, H.264 proxies with burnt-in timecode.',
      hashAlgorithms: ['XXH3'],
      generateProxies: true,
      proxyConfig: { format: 'H264', width: 1920, burnTimecode: true, crf: 23 },
      autoExportReport: true,
      sourceVerify: false,
      postVerify: true,
      generateMhl: true,
      bufferSize: 8388608,
      maxRetries: 3,
      cascade: true,
      defaultDestPaths: ['/media/dit/RAID_SHUTTLE_A', '/media/dit/T7_SHUTTLE_01'],
      createdAt: stamp,
      updatedAt: stamp,
    },
    {
      id: 'preset-archive',
      name: 'Archive (Maximum Safety)',
      description: '',
      hashAlgorithms: ['XXH128', 'SHA256', 'MD5'],
      generateProxies: false,
      proxyConfig: { format: 'ProResProxy', width: 1280, burnTimecode: false, crf: 24 },
      autoExportReport: true,
      sourceVerify: true,
      postVerify: true,
      generateMhl: true,
      bufferSize: 16777216,
      maxRetries: 5,
      cascade: false,
      defaultDestPaths: ['/media/dit/ARCHIVE_HDD_04'],
      createdAt: stamp,
      updatedAt: stamp,
    },
  ];
}

/** The settings that preview mode starts from and returns to on reset. */
export function previewDefaultSettings(): AppSettings {
  return {
    offload: {
      hashAlgorithms: ['XXH64', 'SHA256'],
      sourceVerify: true,
      postVerify: true,
      generateMhl: true,
      bufferSize: 4194304,
      maxRetries: 3,
      cascade: false,
      cascadeStrategy: 'speed',
    },
    ioScheduling: {
      hdd: { maxConcurrent: 1, bufferSizeMb: 4 },
      ssd: { maxConcurrent: 2, bufferSizeMb: 8 },
      raid: { maxConcurrent: 2, bufferSizeMb: 8 },
      network: { maxConcurrent: 1, bufferSizeMb: 4 },
    },
    email: {
      enabled: false,
      smtpHost: '',
      smtpPort: 587,
      smtpUsername: '',
      smtpPasswordSet: false,
      fromAddress: '',
      toAddress: '',
      useTls: true,
    },
    report: { defaultExportPath: '', exportFormat: 'html', askPathEachTime: true, askFormatEachTime: false },
    sound: { enabled: true, taskComplete: true, taskFailed: true, sourceReleased: true, warning: true, volume: 0.5 },
    notification: { enabled: true, taskComplete: true, taskFailed: true, sourceReleased: true },
    cloud: {
      enabled: false,
      provider: { type: 'webdav', endpoint: '', username: '', password: '', root: '/' },
      remotePath: '/Korvel_Sync',
      syncProxies: false,
    },
  };
}

// The preview store: what preview commands read and change until the page reloads.
let previewPresets: WorkflowPreset[] = samplePresets();
let previewSettings: AppSettings = previewDefaultSettings();

/** Puts the preview store back to the sample data (the state of a fresh page). */
export function resetPreviewStore(): void {
  previewPresets = samplePresets();
  previewSettings = previewDefaultSettings();
}

const previewVersion: VersionInfo = {
  version: '1.4.0',
  preRelease: 'beta.11',
  buildMeta: null,
  channel: 'beta',
  fullString: '1.4.0-beta.11',
  gitHash: null,
  buildTime: null,
};

const previewUpdate: UpdateCheckResult = {
  hasUpdate: false,
  latestVersion: '1.4.0-beta.11',
  currentVersion: '1.4.0-beta.11',
  releaseNotes: 'Stability and performance improvements.',
  releaseUrl: PRODUCT_URL,
  downloadUrl: null,
  publishedAt: '2026-03-09T00:00:00Z',
};

function summaryOf(info: JobInfo, createdAt: string): JobSummary {
  return {
    jobId: info.id,
    jobName: info.name,
    status: info.status,
    sourcePath: info.sourcePath,
    totalFiles: info.totalTasks,
    completedFiles: info.completedTasks,
    failedFiles: info.failedTasks,
    totalBytes: info.totalBytes,
    completedBytes: info.copiedBytes,
    createdAt,
  };
}

function dayReport(now: Date): DayReport {
  const day = utcDay(now);
  const times = ['07:42:10', '09:15:47', '11:03:22', '13:28:05'];
  const jobs = sampleJobs.slice(0, 4).map((j, i) => summaryOf(j, `${day} ${times[i]}`)).reverse();
  return {
    date: day,
    jobs,
    totalFiles: jobs.reduce((n, j) => n + j.totalFiles, 0),
    totalBytes: jobs.reduce((n, j) => n + j.totalBytes, 0),
    totalJobs: jobs.length,
    completedJobs: jobs.filter((j) => j.status === 'completed').length,
    failedJobs: jobs.filter((j) => j.status.includes('error') || j.status === 'failed').length,
  };
}

function jobReport(jobId: string, now: Date): JobReport {
  const src = '/media/dit/A014R2EC/A014R2EC';
  const raid = '/media/dit/RAID_SHUTTLE_A/Day_03/A014R2EC';
  const ssd = '/media/dit/T7_SHUTTLE_01/Day_03/A014R2EC';
  const hashed = (xxh64: string, sha256: string) => ({
    hashXxh64: xxh64,
    hashSha256: sha256,
    hashMd5: null,
    hashXxh128: null,
    hashXxh3: null,
  });
  const none = { hashXxh64: null, hashSha256: null, hashMd5: null, hashXxh128: null, hashXxh3: null };
  const c1 = hashed('9f2c41d07be3a865', '3b7e0c9d5a1f48e2b6c0d9a7e1f3b5c8d2a4e6f80b1c3d5e7f9a2b4c6d8e0f1a');
  const c2 = hashed('47ad0e9c13f25b6e', 'e0a9b8c7d6f5e4a3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9');
  const c3 = hashed('d1e5a7c9b3f20486', '5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b');
  const tasks: TaskDetail[] = [
    { sourcePath: `${src}/A014C001_260312_R2EC.mov`, destPath: `${raid}/A014C001_260312_R2EC.mov`, fileSize: 8 * GiB, status: 'completed', ...c1 },
    { sourcePath: `${src}/A014C001_260312_R2EC.mov`, destPath: `${ssd}/A014C001_260312_R2EC.mov`, fileSize: 8 * GiB, status: 'completed', ...c1 },
    { sourcePath: `${src}/A014C002_260312_R2EC.mov`, destPath: `${raid}/A014C002_260312_R2EC.mov`, fileSize: 6.5 * GiB, status: 'completed', ...c2 },
    {
      sourcePath: `${src}/A014C002_260312_R2EC.mov`,
      destPath: `${ssd}/A014C002_260312_R2EC.mov`,
      fileSize: 6.5 * GiB,
      status: 'failed',
      ...none,
      retryNote: 'attempt 1: Input/output error (os error 5); attempt 2: Input/output error (os error 5)',
    },
    { sourcePath: `${src}/A014C003_260312_R2EC.mov`, destPath: `${raid}/A014C003_260312_R2EC.mov`, fileSize: 4.25 * GiB, status: 'skipped', ...c3 },
    { sourcePath: `${src}/A014C003_260312_R2EC.mov`, destPath: `${ssd}/A014C003_260312_R2EC.mov`, fileSize: 4.25 * GiB, status: 'pending', ...none },
  ];
  const done = tasks.filter((t) => t.status === 'completed' || t.status === 'skipped');
  const base = sampleJobs.find((j) => j.id === jobId) ?? sampleJobs[0];
  return {
    summary: {
      jobId,
      jobName: base.name,
      status: 'completed_with_errors',
      sourcePath: src,
      totalFiles: tasks.length,
      completedFiles: done.length,
      failedFiles: tasks.filter((t) => t.status === 'failed').length,
      totalBytes: tasks.reduce((n, t) => n + t.fileSize, 0),
      completedBytes: done.reduce((n, t) => n + t.fileSize, 0),
      createdAt: `${utcDay(now)} 07:42:10`,
    },
    tasks,
    destPaths: [raid, ssd],
  };
}

function rushesEntry(
  e: Pick<RushesLogEntry, 'jobId' | 'jobName' | 'reelName' | 'cameraBrand' | 'firstClip' | 'lastClip' | 'sourcePath'> & {
    clips: number;
    video: [number, number];
    audio: [number, number];
    other: [number, number];
    failed: number;
    seconds: number;
    backupStatus: RushesLogEntry['backupStatus'];
    mhlVerified: boolean;
    proxyStatus: RushesLogEntry['proxyStatus'];
    destPaths: string[];
    start: string;
    end: string;
    media: [string, string, string, string, string] | null;
    thumbnail: string | null;
  },
): RushesLogEntry {
  const totalSize = e.video[1] + e.audio[1] + e.other[1];
  const totalFiles = e.video[0] + e.audio[0] + e.other[0];
  return {
    jobId: e.jobId,
    jobName: e.jobName,
    reelName: e.reelName,
    cameraBrand: e.cameraBrand,
    cameraModel: '',
    clipCount: e.clips,
    firstClip: e.firstClip,
    lastClip: e.lastClip,
    sourcePath: e.sourcePath,
    totalSize,
    totalFiles,
    completedFiles: totalFiles - e.failed,
    failedFiles: e.failed,
    videoFiles: e.video[0],
    audioFiles: e.audio[0],
    imageFiles: 0,
    otherFiles: e.other[0],
    videoSize: e.video[1],
    audioSize: e.audio[1],
    imageSize: 0,
    otherSize: e.other[1],
    durationSeconds: e.seconds,
    avgSpeedMbps: totalSize > 0 && e.seconds > 0 ? totalSize / 1048576 / e.seconds : 0,
    backupStatus: e.backupStatus,
    mhlVerified: e.mhlVerified,
    proxyStatus: e.proxyStatus,
    destPaths: e.destPaths,
    startedAt: e.start,
    completedAt: e.end,
    resolution: e.media?.[0] ?? null,
    frameRate: e.media?.[1] ?? null,
    codec: e.media?.[2] ?? null,
    colorSpace: e.media?.[3] ?? null,
    timecodeRange: e.media?.[4] ?? null,
    thumbnailPath: e.thumbnail,
  };
}

function rushesLog(now: Date): RushesLogReport {
  const day = utcDay(now);
  const thumbs = '/home/dit/.local/share/korvel/thumbnails';
  const shuttles = ['/media/dit/RAID_SHUTTLE_A', '/media/dit/T7_SHUTTLE_01'];
  const entries: RushesLogEntry[] = [
    rushesEntry({
      jobId: sampleJobs[0].id, jobName: sampleJobs[0].name, reelName: 'A014R2EC', cameraBrand: 'ARRI',
      firstClip: 'A014C001_260312_R2EC.mov', lastClip: 'A014C048_260312_R2EC.mov', sourcePath: sampleJobs[0].sourcePath,
      clips: 48, video: [48, 192 * GiB], audio: [0, 0], other: [0, 0], failed: 0, seconds: 1520,
      backupStatus: 'Verified', mhlVerified: true, proxyStatus: 'Generated', destPaths: shuttles,
      start: `${day} 07:42:10`, end: `${day} 08:07:30`,
      media: ['4608x3164', '23.976', 'ProRes 4444 XQ', 'LogC4', '11:02:14:08'], thumbnail: `${thumbs}/thumb_a014c001.jpg`,
    }),
    rushesEntry({
      jobId: sampleJobs[1].id, jobName: sampleJobs[1].name, reelName: 'B007', cameraBrand: 'Sony',
      firstClip: 'B007C001_260312.MXF', lastClip: 'B007C012_260312.MXF', sourcePath: sampleJobs[1].sourcePath,
      clips: 12, video: [12, 60 * GiB], audio: [0, 0], other: [0, 0], failed: 1, seconds: 610,
      backupStatus: 'Partial', mhlVerified: false, proxyStatus: 'Partial', destPaths: shuttles,
      start: `${day} 09:15:47`, end: `${day} 09:25:57`,
      media: ['3840x2160', '23.976', 'XAVC-I', 'S-Log3', '14:21:03:12'], thumbnail: `${thumbs}/thumb_b007c001.jpg`,
    }),
    rushesEntry({
      jobId: sampleJobs[2].id, jobName: sampleJobs[2].name, reelName: 'SOUND_12', cameraBrand: 'Unknown',
      firstClip: 'T012_S045_01.wav', lastClip: 'T012_S062_03.wav', sourcePath: sampleJobs[2].sourcePath,
      clips: 18, video: [0, 0], audio: [17, 4.4 * GiB], other: [1, 0.1 * GiB], failed: 0, seconds: 0,
      backupStatus: 'Pending', mhlVerified: false, proxyStatus: 'None', destPaths: shuttles,
      start: `${day} 11:03:22`, end: `${day} 11:03:22`, media: null, thumbnail: null,
    }),
    rushesEntry({
      jobId: sampleJobs[3].id, jobName: sampleJobs[3].name, reelName: 'C002', cameraBrand: 'RED',
      firstClip: 'C002_C001_0312XY.R3D', lastClip: 'C002_C032_0312XY.R3D', sourcePath: sampleJobs[3].sourcePath,
      clips: 32, video: [32, 128 * GiB], audio: [0, 0], other: [0, 0], failed: 0, seconds: 905,
      backupStatus: 'Pending', mhlVerified: false, proxyStatus: 'None', destPaths: shuttles,
      start: `${day} 13:28:05`, end: `${day} 13:43:10`,
      media: ['6144x3240', '25', 'REDCODE RAW', 'REDWideGamutRGB', '16:40:22:00'], thumbnail: `${thumbs}/thumb_c002c001.jpg`,
    }),
  ];
  const sum = (pick: (e: RushesLogEntry) => number) => entries.reduce((n, e) => n + pick(e), 0);
  const cameras: string[] = [];
  for (const e of entries) {
    if (e.cameraBrand && e.cameraBrand !== 'Unknown' && !cameras.includes(e.cameraBrand)) cameras.push(e.cameraBrand);
  }
  return {
    generatedAt: localStamp(now),
    shootDate: day,
    entries,
    summary: {
      totalReels: entries.length,
      totalClips: sum((e) => e.clipCount),
      totalFiles: sum((e) => e.totalFiles),
      totalSize: sum((e) => e.totalSize),
      videoFiles: sum((e) => e.videoFiles),
      audioFiles: sum((e) => e.audioFiles),
      imageFiles: sum((e) => e.imageFiles),
      otherFiles: sum((e) => e.otherFiles),
      totalDurationSeconds: sum((e) => e.durationSeconds),
      camerasUsed: cameras,
    },
  };
}

function mhlReport(path: string): MhlVerifyReport {
  return {
    summary: {
      path,
      success: true,
      chainEntries: 1,
      chainValid: 1,
      chainInvalid: 0,
      totalFiles: 42,
      passed: 42,
      failed: 0,
      missing: 0,
      notInHistory: 0,
      verifiedGenerations: [1],
      durationSecs: 2.4,
    },
    chainResults: [{ generation: 1, manifestPath: `${path}/ascmhl/0001_A014R2EC_2026-03-12_074210Z.mhl`, valid: true }],
    issues: [],
  };
}

function sampleJobConfig(): string {
  return JSON.stringify({
    job_id: sampleJobs[0].id,
    job_name: sampleJobs[0].name,
    source_path: sampleJobs[0].sourcePath,
    dest_paths: ['/media/dit/RAID_SHUTTLE_A/Day_03', '/media/dit/T7_SHUTTLE_01/Day_03'],
    hash_algorithms: ['XXH64', 'SHA256'],
    buffer_size: 4194304,
    source_verify: true,
    post_verify: true,
    generate_mhl: true,
    max_retries: 3,
    cascade: false,
    conflict_resolutions: {},
    app_data_dir: '/home/dit/.local/share/korvel',
    generate_proxies: false,
    proxy_config: { format: 'H264', width: 1920, burnTimecode: true, crf: 24 },
    cloud_config: {
      enabled: false,
      provider: { type: 'webdav', endpoint: '', username: '', password: '', root: '/' },
      remotePath: '/Korvel_Sync',
      syncProxies: false,
    },
  });
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/**
 * The preview answer of one command: a successful CommandResult unless a command
 * says otherwise, or the bare record of `get_app_version` and `check_for_update`.
 * Every answer is a fresh copy, so a view that changes it leaves the store alone.
 */
export function previewAnswer(name: string, args: Record<string, unknown>, now: Date = new Date()): unknown {
  return structuredClone(answer(name, args, now));
}

function answer(name: string, args: Record<string, unknown>, now: Date): unknown {
  const ms = now.getTime();
  switch (name) {
    case 'get_app_version':
      return previewVersion;
    case 'check_for_update':
      return previewUpdate;
    case 'list_jobs':
      return ok(sampleJobs);
    case 'list_volumes':
      return ok(sampleVolumes);
    case 'list_presets':
      return ok(previewPresets);
    case 'get_settings':
      return ok(previewSettings);
    case 'save_settings':
      if (isRecord(args.settings)) previewSettings = structuredClone(args.settings) as unknown as AppSettings;
      return ok(true);
    case 'reset_settings':
      previewSettings = previewDefaultSettings();
      return ok(previewSettings);
    case 'save_smtp_password':
      previewSettings = {
        ...previewSettings,
        email: { ...previewSettings.email, smtpPasswordSet: typeof args.password === 'string' && args.password !== '' },
      };
      return ok(true);
    case 'create_preset': {
      if (!isRecord(args.presetData)) return fail('Missing presetData');
      const stamp = now.toISOString();
      const preset = { ...(args.presetData as unknown as WorkflowPreset), id: `preset-${ms}`, createdAt: stamp, updatedAt: stamp };
      previewPresets = [...previewPresets, structuredClone(preset)];
      return ok(preset);
    }
    case 'update_preset': {
      if (!isRecord(args.presetData)) return fail('Missing presetData');
      const data = args.presetData as unknown as WorkflowPreset;
      const at = previewPresets.findIndex((p) => p.id === data.id);
      if (at < 0) return fail('Preset not found');
      const preset = { ...data, updatedAt: now.toISOString() };
      previewPresets = previewPresets.map((p, i) => (i === at ? structuredClone(preset) : p));
      return ok(preset);
    }
    case 'delete_preset':
      previewPresets = previewPresets.filter((p) => p.id !== args.presetId);
      return ok(true);
    case 'save_job_as_preset': {
      const stamp = now.toISOString();
      const preset: WorkflowPreset = {
        id: `preset-${ms}`,
        name: typeof args.presetName === 'string' ? args.presetName : 'Saved Preset',
        description: '',
        hashAlgorithms: ['XXH64', 'SHA256'],
        generateProxies: false,
        proxyConfig: { format: 'H264', width: 1920, burnTimecode: true, crf: 24 },
        autoExportReport: false,
        sourceVerify: true,
        postVerify: true,
        generateMhl: true,
        bufferSize: 4194304,
        maxRetries: 3,
        cascade: false,
        defaultDestPaths: [],
        createdAt: stamp,
        updatedAt: stamp,
      };
      previewPresets = [...previewPresets, structuredClone(preset)];
      return ok(preset);
    }
    case 'get_report_dates':
      return ok([utcDay(now)]);
    case 'get_day_report':
      return ok(dayReport(now));
    case 'get_job_report':
      return ok(jobReport(typeof args.jobId === 'string' ? args.jobId : sampleJobs[0].id, now));
    case 'get_rushes_log':
      return ok(rushesLog(now));
    case 'copy_rushes_log_clipboard': {
      const e = rushesLog(now).entries[0];
      const header = ['Reel', 'Camera', 'Clips', 'First Clip', 'Last Clip', 'Status'].join('\t');
      const row = [e.reelName, e.cameraBrand, String(e.clipCount), e.firstClip, e.lastClip, e.backupStatus].join('\t');
      return ok(`${header}\n${row}`);
    }
    case 'export_day_report':
    case 'export_job_report':
      return ok('/tmp/korvel-report-demo.html');
    case 'export_rushes_log':
      return ok('/tmp/rushes-log-demo.csv');
    case 'export_debug_bundle':
      return ok('/tmp/korvel-debug-demo.json');
    case 'start_offload':
      return ok(`demo-job-${ms}`);
    case 'rerun_offload':
      return ok(`demo-rerun-${ms}`);
    case 'resume_offload':
      return ok(typeof args.jobId === 'string' ? args.jobId : `demo-resume-${ms}`);
    case 'pause_offload':
    case 'resume_paused_offload':
    case 'terminate_offload':
    case 'batch_pause':
    case 'batch_terminate':
    case 'delete_job':
    case 'reveal_in_finder':
    case 'resolve_error_entry':
      return ok(true);
    case 'batch_delete':
      return ok(Array.isArray(args.jobIds) ? args.jobIds.length : 0);
    case 'clear_logs':
    case 'clear_error_log_entries':
      return ok(0);
    case 'get_error_log':
      return ok([]);
    case 'get_error_log_summary':
      return ok({ total: 0, critical: 0, error: 0, warning: 0, info: 0, unresolved: 0 });
    case 'scan_source_size':
      return ok({ totalFiles: 342, totalBytes: 453.8e9 });
    case 'preflight_check':
      return ok([]);
    case 'verify_mhl_path':
      return ok(mhlReport(typeof args.path === 'string' ? args.path : '/media/dit/RAID_SHUTTLE_A/Day_03'));
    case 'recover_job':
      return ok(sampleJobs[0]);
    case 'get_job_config':
      return ok(sampleJobConfig());
    default:
      return ok(null);
  }
}

const thumbnailSvg =
  "<svg xmlns='http://www.w3.org/2000/svg' width='480' height='270' viewBox='0 0 480 270'>" +
  "<rect width='480' height='270' fill='#18181b'/>" +
  "<rect x='0.5' y='0.5' width='479' height='269' fill='none' stroke='#27272a'/>" +
  "<text x='240' y='144' fill='#52525b' font-family='sans-serif' font-size='26' text-anchor='middle'>Thumbnail</text>" +
  '</svg>';

/** The image shown for every local thumbnail in preview mode (480 x 270, labelled "Thumbnail"). */
export const previewThumbnailUrl = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(thumbnailSvg)}`;
