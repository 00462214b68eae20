// Sample records that several browser suites answer from a fake shell.

/** A whole settings record (e-mail and cloud switched on), with groups patched by `overrides`. */
export function appSettings(overrides = {}) {
  const base = {
    offload: { hashAlgorithms: ['XXH64', 'SHA256'], sourceVerify: true, postVerify: true, generateMhl: true, bufferSize: 4194304, maxRetries: 3, cascade: false, cascadeStrategy: 'speed' },
    ioScheduling: { hdd: { maxConcurrent: 1, bufferSizeMb: 4 }, ssd: { maxConcurrent: 2, bufferSizeMb: 8 }, raid: { maxConcurrent: 2, bufferSizeMb: 8 }, network: { maxConcurrent: 1, bufferSizeMb: 4 } },
    email: { enabled: true, smtpHost: 'smtp.example.com', smtpPort: 587, smtpUsername: 'dit', smtpPasswordSet: false, fromAddress: '', toAddress: '', useTls: true },
    report: { defaultExportPath: '', exportFormat: 'html', askPathEachTime: true, askFormatEachTime: false },
    sound: { enabled: true, taskComplete: true, taskFailed: true, sourceReleased: true, warning: true, volume: 0.5 },
    notification: { enabled: true, taskComplete: true, taskFailed: true, sourceReleased: true },
    cloud: { enabled: true, provider: { type: 'webdav', endpoint: 'http://nas.local/dav', username: 'u', password: '', root: '/media' }, remotePath: '/Korvel_Sync', syncProxies: false },
  };
  for (const [group, patch] of Object.entries(overrides)) base[group] = { ...base[group], ...patch };
  return base;
}
