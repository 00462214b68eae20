// Records that travel between the interface and the back end, as the commands
// answer them (camelCase keys).

/** The four-key answer of nearly every command. */
export interface CommandResult<T = unknown> {
  success: boolean;
  data: T | null;
  error: string | null;
  errorInfo?: unknown;
}

export type ReleaseChannel = 'dev' | 'alpha' | 'beta' | 'rc' | 'stable';

/** Answer of `get_app_version` (a bare record, not a CommandResult). */
export interface VersionInfo {
  version: string;
  preRelease: string | null;
  buildMeta: string | null;
  channel: ReleaseChannel;
  fullString: string;
  gitHash: string | null;
  buildTime: string | null;
}

/** Answer of `check_for_update` (a bare record, not a CommandResult). */
export interface UpdateCheckResult {
  hasUpdate: boolean;
  latestVersion: string;
  currentVersion: string;
  releaseNotes: string;
  releaseUrl: string;
  downloadUrl: string | null;
  publishedAt: string;
}

export type JobStatus =
  | 'pending'
  | 'copying'
  | 'verifying'
  | 'completed'
  | 'completed_with_errors'
  | 'failed'
  | 'paused'
  | 'terminated';

export interface JobInfo {
  id: string;
  name: string;
  status: JobStatus;
  sourcePath: string;
  totalTasks: number;
  completedTasks: number;
  failedTasks: number;
  totalBytes: number;
  copiedBytes: number;
  progressPercent: number;
}

export type DeviceType = 'HDD' | 'SSD' | 'SD' | 'RAID' | 'Network' | 'Unknown';

export interface VolumeInfoResponse {
  id: string;
  name: string;
  mountPoint: string;
  totalBytes: number;
  availableBytes: number;
  deviceType: DeviceType;
  fileSystem: string | null;
  serialNumber: string | null;
  isMounted: boolean;
  usagePercent: number;
  isLow: boolean;
  isCritical: boolean;
}

export type HashAlgorithmName = 'XXH64' | 'XXH3' | 'XXH128' | 'SHA256' | 'MD5';

export interface ProxyConfig {
  format: 'H264' | 'ProResProxy';
  width: number;
  burnTimecode: boolean;
  crf: number;
}

export interface WorkflowPreset {
  id: string;
  name: string;
  description: string;
  hashAlgorithms: HashAlgorithmName[];
  generateProxies: boolean;
  proxyConfig: ProxyConfig;
  autoExportReport: boolean;
  sourceVerify: boolean;
  postVerify: boolean;
  generateMhl: boolean;
  bufferSize: number;
  maxRetries: number;
  cascade: boolean;
  defaultDestPaths: string[];
  createdAt: string;
  updatedAt: string;
}

export type CloudProvider =
  | { type: 's3'; endpoint: string; region: string; bucket: string; accessKey: string; secretKey: string }
  | { type: 'webdav'; endpoint: string; username: string; password: string; root: string };

export interface CloudConfig {
  enabled: boolean;
  provider: CloudProvider;
  remotePath: string;
  syncProxies: boolean;
}

export interface DeviceIoConfig {
  maxConcurrent: number;
  bufferSizeMb: number;
}

export interface AppSettings {
  offload: {
    hashAlgorithms: HashAlgorithmName[];
    sourceVerify: boolean;
    postVerify: boolean;
    generateMhl: boolean;
    bufferSize: number;
    maxRetries: number;
    cascade: boolean;
    cascadeStrategy: 'speed' | 'custom';
  };
  ioScheduling: { hdd: DeviceIoConfig; ssd: DeviceIoConfig; raid: DeviceIoConfig; network: DeviceIoConfig };
  email: {
    enabled: boolean;
    smtpHost: string;
    smtpPort: number;
    smtpUsername: string;
    smtpPasswordSet: boolean;
    fromAddress: string;
    toAddress: string;
    useTls: boolean;
  };
  report: {
    defaultExportPath: string;
    exportFormat: 'html' | 'txt';
    askPathEachTime: boolean;
    askFormatEachTime: boolean;
  };
  sound: {
    enabled: boolean;
    taskComplete: boolean;
    taskFailed: boolean;
    sourceReleased: boolean;
    warning: boolean;
    volume: number;
  };
  notification: { enabled: boolean; taskComplete: boolean; taskFailed: boolean; sourceReleased: boolean };
  cloud: CloudConfig;
}

export interface JobSummary {
  jobId: string;
  jobName: string;
  status: JobStatus;
  sourcePath: string;
  totalFiles: number;
  completedFiles: number;
  failedFiles: number;
  totalBytes: number;
  completedBytes: number;
  createdAt: string;
}

export interface DayReport {
  date: string;
  jobs: JobSummary[];
  totalFiles: number;
  totalBytes: number;
  totalJobs: number;
  completedJobs: number;
  failedJobs: number;
}

export interface TaskDetail {
  sourcePath: string;
  destPath: string;
  fileSize: number;
  status: 'pending' | 'copying' | 'verifying' | 'completed' | 'skipped' | 'failed';
  hashXxh64: string | null;
  hashSha256: string | null;
  hashMd5: string | null;
  hashXxh128: string | null;
  hashXxh3: string | null;
  retryNote?: string;
}

export interface JobReport {
  summary: JobSummary;
  tasks: TaskDetail[];
  destPaths: string[];
}

export interface RushesLogEntry {
  jobId: string;
  jobName: string;
  reelName: string;
  cameraBrand: string;
  cameraModel: string;
  clipCount: number;
  firstClip: string;
  lastClip: string;
  sourcePath: string;
  totalSize: number;
  totalFiles: number;
  completedFiles: number;
  failedFiles: number;
  videoFiles: number;
  audioFiles: number;
  imageFiles: number;
  otherFiles: number;
  videoSize: number;
  audioSize: number;
  imageSize: number;
  otherSize: number;
  durationSeconds: number;
  avgSpeedMbps: number;
  backupStatus: 'Verified' | 'Partial' | 'Failed' | 'Pending';
  mhlVerified: boolean;
  proxyStatus: 'Generated' | 'Partial' | 'None';
  destPaths: string[];
  startedAt: string;
  completedAt: string;
  resolution: string | null;
  frameRate: string | null;
  codec: string | null;
  colorSpace: string | null;
  timecodeRange: string | null;
  thumbnailPath: string | null;
}

export interface RushesLogSummary {
  totalReels: number;
  totalClips: number;
  totalFiles: number;
  totalSize: number;
  videoFiles: number;
  audioFiles: number;
  imageFiles: number;
  otherFiles: number;
  totalDurationSeconds: number;
  camerasUsed: string[];
}

export interface RushesLogReport {
  generatedAt: string;
  shootDate: string;
  entries: RushesLogEntry[];
  summary: RushesLogSummary;
}

export interface MhlVerifyReport {
  summary: {
    path: string;
    success: boolean;
    chainEntries: number;
    chainValid: number;
    chainInvalid: number;
    totalFiles: number;
    passed: number;
    failed: number;
    missing: number;
    notInHistory: number;
    verifiedGenerations: number[];
    durationSecs: number;
  };
  chainResults: { generation: number; manifestPath: string; valid: boolean }[];
  issues: {
    kind:
      | 'chainMismatch'
      | 'chainError'
      | 'missing'
      | 'readError'
      | 'hashMismatch'
      | 'unsafePath'
      | 'notInHistory';
    generation: number | null;
    relPath: string;
    manifestPath: string;
    algorithm: string;
    message: string;
  }[];
}

export interface ErrorLogSummary {
  total: number;
  critical: number;
  error: number;
  warning: number;
  info: number;
  unresolved: number;
}

/** Answer of `scan_source_size`. */
export interface SourceSizeInfo {
  totalFiles: number;
  totalBytes: number;
}

/** One destination that lacks room, from `preflight_check`. */
export interface SpaceIssue {
  path: string;
  availableBytes: number;
  requiredBytes: number;
  deficitBytes: number;
}

/** One source file that already exists at a destination, from `detect_conflicts`. */
export interface FileConflict {
  relPath: string;
  sourceSize: number;
  sourceModified: string | null;
  destPath: string;
  destSize: number;
  destModified: string | null;
  sameSize: boolean;
  sameHash: boolean | null;
  sourceHash: string | null;
  destHash: string | null;
}

export type ConflictAction = 'skip' | 'overwrite' | 'keepBoth';

export interface ConflictResolution {
  relPath: string;
  destPath: string;
  action: ConflictAction;
}

/** The one argument (`request`) of `start_offload`. */
export interface StartOffloadRequest {
  name: string;
  sourcePath: string;
  destPaths: string[];
  hashAlgorithms: HashAlgorithmName[];
  sourceVerify: boolean;
  postVerify: boolean;
  generateMhl: boolean;
  cascade: boolean;
  generateProxies: boolean;
  proxyConfig: ProxyConfig;
  conflictResolutions?: ConflictResolution[];
}

/** A progress event of a running offload, tagged by `type`. */
export type OffloadEvent =
  | { type: 'phaseChanged'; phase: string; message: string; name?: string | null }
  | { type: 'sourceHashCompleted'; relPath: string; fileIndex: number; totalFiles: number }
  | { type: 'fileCopyStarted'; relPath: string }
  | { type: 'fileCopyCompleted'; relPath: string; fileIndex: number; totalFiles: number }
  | { type: 'fileVerified'; relPath: string; destPath?: string | null; verified: boolean; mismatchDetail?: string | null }
  | { type: 'proxyTranscodeStarted'; relPath: string; fileIndex: number; totalFiles: number }
  | { type: 'proxyTranscodeCompleted'; relPath: string; fileIndex: number; totalFiles: number }
  | {
      type: 'jobProgress';
      completedFiles: number;
      totalFiles: number;
      completedBytes: number;
      totalBytes: number;
      phase: string;
      elapsedSecs: number;
      message?: string | null;
    }
  | { type: 'warning'; message: string }
  | {
      type: 'complete';
      totalFiles: number;
      totalBytes: number;
      durationSecs: number;
      mhlPaths?: string[] | null;
      failedFiles?: number | null;
      // The files all of whose copies were made, and their bytes.
      completedFiles?: number | null;
      completedBytes?: number | null;
    }
  | { type: 'error'; message: string }
  | { type: 'fileSkipped'; relPath: string; reason: string }
  | { type: 'duplicateConflict'; relPath: string; sourceHash: string; destHash: string }
  | { type: 'paused' }
  | { type: 'resumed' }
  | { type: 'terminated' }
  | { type: 'sourceReleased'; sourcePath: string };

/** The payload of the back-end event "offload-event". */
export interface OffloadEventEnvelope {
  jobId: string;
  event: OffloadEvent;
}

/** One row of the error log (`get_error_log`); `timestamp` is the stored UTC text. */
export interface ErrorLogEntry {
  id: number;
  timestamp: string;
  errorCode: string;
  severity: string;
  category: string;
  module: string;
  message: string;
  jobId: string | null;
  resolved: boolean;
}
