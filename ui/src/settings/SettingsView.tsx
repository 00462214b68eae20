// The user settings as one form, loaded once when the view opens and written
// back as a whole by Save, with the actions beside it that take effect at
// once: the language, clearing old job records, the cloud connection test, the
// test chimes, the notification permission and the diagnostic bundle; the
// system log panel closes the view.
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { errorText, invokeCommand, isInShell, openDialog } from '../bridge';
import { dataOf, errorOf, type Answer } from '../bridge/answer';
import type { AppSettings, CloudProvider } from '../bridge/types';
import { Banner } from '../app/Banner';
import { AlgoChips, NumberSelect, ToggleRow } from '../app/controls';
import { useI18n } from '../i18n';
import { checkNotificationPermission, playSound, requestNotificationPermission, type SoundKind } from '../notify';
import { BUFFER_CHOICES, RETRY_CHOICES } from '../presets/presetRules';
import {
  chosenAlgorithms,
  clampField,
  CLEAR_LOG_DAYS,
  severalRecipients,
  DEVICE_KEYS,
  emptyProvider,
  IO_BOUNDS,
  volumeFromSlider,
  volumePercent,
} from './settingsRules';
import { SystemLogPanel } from './SystemLogPanel';

export const SAVED_PULSE_MS = 2000;
const PREVIEW_EXPORT_FOLDER = '/Users/demo/Korvel-Reports';

type Permission = 'unknown' | 'granted' | 'denied';

/** The secret field of a cloud provider: the S3 secret key or the WebDAV password. */
function secretOf(provider: CloudProvider): string {
  return provider.type === 's3' ? provider.secretKey : provider.password;
}

function withSecret(provider: CloudProvider, secret: string): CloudProvider {
  return provider.type === 's3' ? { ...provider, secretKey: secret } : { ...provider, password: secret };
}

/**
 * The record as loaded, with the cloud secret taken out: a stored secret is
 * never put back into a field; the field stays empty and says one is stored.
 */
function withoutSecret(settings: AppSettings): { record: AppSettings; stored: StoredSecret } {
  const provider = settings.cloud?.provider;
  if (!provider) return { record: settings, stored: null };
  const secret = secretOf(provider) ?? '';
  return {
    record: { ...settings, cloud: { ...settings.cloud, provider: withSecret(provider, '') } },
    stored: secret !== '' ? { type: provider.type, value: secret } : null,
  };
}

type StoredSecret = { type: CloudProvider['type']; value: string } | null;

function Section({ title, desc, children, testId }: { title: string; desc: string; children: ReactNode; testId?: string }) {
  return (
    <section className="settings-section" data-testid={testId}>
      <h2>{title}</h2>
      <p>{desc}</p>
      {children}
    </section>
  );
}

function TextField(props: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  type?: 'text' | 'password' | 'email';
  placeholder?: string;
  testId?: string;
}) {
  const id = useId();
  return (
    <div className="field-row">
      <label className="field-label" htmlFor={id}>
        {props.label}
      </label>
      <input
        id={id}
        className="settings-input"
        type={props.type ?? 'text'}
        value={props.value}
        placeholder={props.placeholder}
        autoComplete={props.type === 'password' ? 'new-password' : 'off'}
        onChange={(e) => props.onChange(e.target.value)}
        data-testid={props.testId}
      />
    </div>
  );
}

export function SettingsView() {
  const { t, locale, setLocale } = useI18n();
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [password, setPassword] = useState('');
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [resetOpen, setResetOpen] = useState(false);
  const [clearOpen, setClearOpen] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [clearDays, setClearDays] = useState(30);
  const [bundling, setBundling] = useState(false);
  const [bundlePath, setBundlePath] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [permission, setPermission] = useState<Permission>('unknown');
  const [error, setError] = useState<string | null>(null);
  const savedTimer = useRef<number | undefined>(undefined);
  const live = useRef(true);
  const storedSecret = useRef<StoredSecret>(null);
  const [secretStored, setSecretStored] = useState(false);

  const takeLoaded = (data: AppSettings) => {
    const { record, stored } = withoutSecret(data);
    storedSecret.current = stored;
    setSecretStored(stored !== null);
    setSettings(record);
  };

  useEffect(() => {
    live.current = true;
    invokeCommand<Answer<AppSettings>>('get_settings').then(
      (answer) => {
        const data = dataOf(answer);
        if (live.current && data) takeLoaded(data);
      },
      (reason: unknown) => console.error('Failed to load settings:', errorText(reason)),
    );
    void checkNotificationPermission().then((ok) => {
      if (live.current) setPermission(ok ? 'granted' : 'denied');
    });
    return () => {
      live.current = false;
      window.clearTimeout(savedTimer.current);
    };
  }, []);

  if (!settings) {
    return (
      <div data-testid="settings-view">
        <div className="view-header">
          <h1>{t.settings.title}</h1>
        </div>
        <div className="empty-state" data-testid="settings-loading">
          <p>{t.settings.loadingSettings}</p>
        </div>
      </div>
    );
  }

  const s = settings;
  const edit = <K extends keyof AppSettings>(group: K, patch: Partial<AppSettings[K]>) =>
    setSettings((prev) => (prev ? { ...prev, [group]: { ...prev[group], ...patch } } : prev));
  const editProvider = (patch: Partial<Record<string, string>>) =>
    setSettings((prev) => (prev ? { ...prev, cloud: { ...prev.cloud, provider: { ...prev.cloud.provider, ...patch } as CloudProvider } } : prev));

  /** The provider as sent: an empty secret field keeps the stored secret of the same provider type. */
  const providerToSend = (record: AppSettings): CloudProvider => {
    const provider = record.cloud.provider;
    const stored = storedSecret.current;
    return secretOf(provider) === '' && stored && stored.type === provider.type ? withSecret(provider, stored.value) : provider;
  };
  const recordToSend = (record: AppSettings): AppSettings => ({ ...record, cloud: { ...record.cloud, provider: providerToSend(record) } });

  /** The stored secret is no longer sent: the next save removes it from the credential store. */
  const forgetSecret = () => {
    storedSecret.current = null;
    setSecretStored(false);
  };

  const pulseSaved = () => {
    setSaved(true);
    window.clearTimeout(savedTimer.current);
    savedTimer.current = window.setTimeout(() => setSaved(false), SAVED_PULSE_MS);
  };

  const save = async () => {
    setSaved(false);
    setError(null);
    // The mail goes to one address; a list would only fail at the first send.
    if (s.email.enabled && severalRecipients(s.email.toAddress)) {
      setError(t.settings.oneRecipientOnly);
      return;
    }
    setSaving(true);
    try {
      const sent = recordToSend(s);
      const answer = await invokeCommand<Answer<boolean>>('save_settings', { settings: sent });
      if (answer && answer.success === true) {
        // What was saved is now the stored secret; the field empties again.
        takeLoaded(sent);
        let ok = true;
        if (password !== '') {
          const stored = await invokeCommand<Answer<boolean>>('save_smtp_password', { password });
          if (stored && stored.success === true) {
            setSettings((prev) => (prev ? { ...prev, email: { ...prev.email, smtpPasswordSet: true } } : prev));
            setPassword('');
          } else {
            ok = false;
            setError(errorOf(stored) || t.settings.smtpPasswordSaveFailed);
          }
        }
        if (ok) pulseSaved();
      } else {
        setError(errorOf(answer) || t.settings.saveFailed);
      }
    } catch (reason) {
      setError(errorText(reason));
    }
    setSaving(false);
  };

  const reset = async () => {
    setSaving(true);
    setSaved(false);
    setError(null);
    try {
      const answer = await invokeCommand<Answer<AppSettings>>('reset_settings');
      const data = dataOf(answer);
      if (data) {
        takeLoaded(data);
        setPassword('');
        setResetOpen(false);
        pulseSaved();
      } else {
        setError(errorOf(answer) || t.settings.resetFailed);
      }
    } catch (reason) {
      setError(errorText(reason));
    }
    setSaving(false);
  };

  const clearLogs = async () => {
    setClearing(true);
    try {
      const answer = await invokeCommand<Answer<number>>('clear_logs', { olderThanDays: clearDays });
      if (answer && answer.success === true) setClearOpen(false);
      else setError(errorOf(answer) || t.settings.clearLogsFailed);
    } catch (reason) {
      setError(errorText(reason));
    }
    setClearing(false);
  };

  const testCloud = async () => {
    setTesting(true);
    setTestResult(null);
    try {
      const answer = await invokeCommand<Answer<boolean>>('test_cloud_connection', { provider: providerToSend(s) });
      setTestResult(answer && answer.success === true ? { ok: true, text: t.settings.cloudTestSuccess } : { ok: false, text: errorOf(answer) || t.settings.testFailed });
    } catch (reason) {
      setTestResult({ ok: false, text: errorText(reason) });
    }
    setTesting(false);
  };

  const exportBundle = async () => {
    setBundling(true);
    setBundlePath(null);
    try {
      const answer = await invokeCommand<Answer<string>>('export_debug_bundle');
      const path = dataOf(answer);
      if (typeof path === 'string') setBundlePath(path);
      else setError(errorOf(answer) || t.settings.exportFailed);
    } catch (reason) {
      setError(errorText(reason));
    }
    setBundling(false);
  };

  const browseExportPath = async () => {
    if (!isInShell()) {
      edit('report', { defaultExportPath: PREVIEW_EXPORT_FOLDER });
      return;
    }
    try {
      const chosen = await openDialog({ directory: true, title: t.settings.defaultExportPath });
      const picked = Array.isArray(chosen) ? chosen[0] : chosen;
      if (typeof picked === 'string' && picked !== '') edit('report', { defaultExportPath: picked });
    } catch (reason) {
      setError(errorText(reason));
    }
  };

  const testSound = (kind: SoundKind) => void playSound(kind, { ...s.sound, enabled: true, [kind]: true });

  const askPermission = async () => {
    const ok = await requestNotificationPermission();
    setPermission(ok ? 'granted' : 'denied');
  };

  const devices: Record<(typeof DEVICE_KEYS)[number], { label: string; desc: string }> = {
    hdd: { label: 'HDD', desc: t.settings.deviceHdd },
    ssd: { label: 'SSD / NVMe', desc: t.settings.deviceSsd },
    raid: { label: 'RAID', desc: t.settings.deviceRaid },
    network: { label: t.settings.deviceNetworkName, desc: t.settings.deviceNetwork },
  };
  const soundRows: { key: SoundKind; label: string; desc: string }[] = [
    { key: 'taskComplete', label: t.settings.soundTaskComplete, desc: t.settings.soundTaskCompleteDesc },
    { key: 'taskFailed', label: t.settings.soundTaskFailed, desc: t.settings.soundTaskFailedDesc },
    { key: 'sourceReleased', label: t.settings.soundSourceReleased, desc: t.settings.soundSourceReleasedDesc },
    { key: 'warning', label: t.settings.soundWarning, desc: t.settings.soundWarningDesc },
  ];
  const notificationRows: { key: 'taskComplete' | 'taskFailed' | 'sourceReleased'; label: string; desc: string }[] = [
    { key: 'taskComplete', label: t.settings.notificationTaskComplete, desc: t.settings.notificationTaskCompleteDesc },
    { key: 'taskFailed', label: t.settings.notificationTaskFailed, desc: t.settings.notificationTaskFailedDesc },
    { key: 'sourceReleased', label: t.settings.notificationSourceReleased, desc: t.settings.notificationSourceReleasedDesc },
  ];
  const provider = s.cloud.provider;
  const chip = (active: boolean, label: string, onClick: () => void, testId: string) => (
    <label className={active ? 'algo-chip algo-chip--active' : 'algo-chip'} data-testid={testId}>
      <input type="radio" checked={active} onChange={onClick} />
      <span className="algo-name">{label}</span>
    </label>
  );

  return (
    <div data-testid="settings-view">
      <div className="view-header">
        <h1>{t.settings.title}</h1>
        <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
          {saved && (
            <span className="save-success" data-testid="settings-saved">
              {t.common.saved}
            </span>
          )}
          <button type="button" className="btn-secondary" disabled={saving} onClick={() => setResetOpen(true)} data-testid="settings-reset">
            {t.settings.resetSettings}
          </button>
          <button type="button" className="btn-primary" disabled={saving} onClick={() => void save()} data-testid="settings-save">
            {saving ? t.common.saving : t.settings.saveSettings}
          </button>
        </div>
      </div>
      <Banner kind="error" text={error} onDismiss={() => setError(null)} testId="settings-error" />

      {resetOpen && (
        <div className="confirm-overlay">
          <div className="confirm-dialog" role="alertdialog" aria-modal="true" data-testid="settings-reset-dialog">
            <h3>{t.settings.resetSettings}</h3>
            <p>{t.settings.resetConfirm}</p>
            <div className="confirm-actions">
              <button type="button" className="btn-confirm-cancel" disabled={saving} onClick={() => setResetOpen(false)} data-testid="settings-reset-cancel">
                {t.common.cancel}
              </button>
              <button type="button" className="btn-confirm-delete" disabled={saving} onClick={() => void reset()} data-testid="settings-reset-confirm">
                {saving ? t.common.saving : t.settings.resetSettings}
              </button>
            </div>
          </div>
        </div>
      )}

      <div className="settings-sections">
        <Section title={t.settings.languageTitle} desc={t.settings.languageDesc} testId="settings-language">
          <div className="algo-grid">
            {chip(locale === 'en', t.settings.languageEn, () => setLocale('en'), 'settings-language-en')}
            {chip(locale === 'zh', t.settings.languageZh, () => setLocale('zh'), 'settings-language-zh')}
          </div>
        </Section>

        <Section title={t.settings.offloadDefaultsTitle} desc={t.settings.offloadDefaultsDesc}>
          <ToggleRow label={t.settings.sourceVerification} desc={t.settings.sourceVerifyDesc} checked={s.offload.sourceVerify} onChange={(v) => edit('offload', { sourceVerify: v })} testId="settings-source-verify" />
          <ToggleRow label={t.settings.postCopyVerification} desc={t.settings.postVerifyDesc} checked={s.offload.postVerify} onChange={(v) => edit('offload', { postVerify: v })} testId="settings-post-verify" />
          <ToggleRow label={t.settings.generateAscMhl} desc={t.settings.generateMhlDesc} checked={s.offload.generateMhl} onChange={(v) => edit('offload', { generateMhl: v })} testId="settings-generate-mhl" />
          <ToggleRow label={t.settings.cascadingCopy} desc={t.settings.cascadeDesc} checked={s.offload.cascade} onChange={(v) => edit('offload', { cascade: v })} testId="settings-cascade" />
          <div className="field-row" style={{ marginTop: 12 }}>
            <div className="toggle-label">{t.settings.defaultHashAlgorithms}</div>
            <div className="toggle-desc">{t.settings.defaultHashAlgorithmsDesc}</div>
            <AlgoChips selected={chosenAlgorithms(s.offload.hashAlgorithms)} onChange={(next) => edit('offload', { hashAlgorithms: next })} testIdPrefix="settings-algo" />
          </div>
          {s.offload.cascade && (
            <div className="field-row" data-testid="settings-cascade-strategy">
              <div className="toggle-label">{t.settings.cascadeStrategyTitle}</div>
              <div className="toggle-desc">{t.settings.cascadeStrategyDesc}</div>
              <div className="algo-grid">
                {chip(s.offload.cascadeStrategy !== 'custom', t.settings.cascadeStrategySpeed, () => edit('offload', { cascadeStrategy: 'speed' }), 'settings-strategy-speed')}
                {chip(s.offload.cascadeStrategy === 'custom', t.settings.cascadeStrategyCustom, () => edit('offload', { cascadeStrategy: 'custom' }), 'settings-strategy-custom')}
              </div>
            </div>
          )}
          <div className="number-row">
            <div>
              <div className="toggle-label">{t.settings.bufferSize}</div>
              <div className="toggle-desc">{t.settings.bufferSizeDesc}</div>
            </div>
            <NumberSelect
              value={s.offload.bufferSize}
              choices={BUFFER_CHOICES.map((c) => ({ value: c.value, label: c.value === 4194304 ? `${c.label} ${t.settings.bufferDefault}` : c.label }))}
              onChange={(bufferSize) => edit('offload', { bufferSize })}
              testId="settings-buffer-size"
            />
          </div>
          <div className="number-row">
            <div>
              <div className="toggle-label">{t.settings.maxRetries}</div>
              <div className="toggle-desc">{t.settings.maxRetriesDesc}</div>
            </div>
            <NumberSelect
              value={s.offload.maxRetries}
              choices={RETRY_CHOICES.map((n) => ({
                value: n,
                label: n === 0 ? `0 (${t.settings.noRetry})` : n === 3 ? `3 ${t.settings.bufferDefault}` : String(n),
              }))}
              onChange={(maxRetries) => edit('offload', { maxRetries })}
              testId="settings-max-retries"
            />
          </div>
        </Section>

        <Section title={t.settings.ioSchedulingTitle} desc={t.settings.ioSchedulingDesc}>
          <div className="io-table">
            <div className="io-table-header">
              <span>{t.settings.colDevice}</span>
              <span>{t.settings.colMaxConcurrent}</span>
              <span>{t.settings.colBufferMb}</span>
            </div>
            {DEVICE_KEYS.map((key) => (
              <div className="io-table-row" key={key}>
                <div className="io-device">
                  <span className="io-device-label">{devices[key].label}</span>
                  <span className="io-device-desc">{devices[key].desc}</span>
                </div>
                {(['maxConcurrent', 'bufferSizeMb'] as const).map((field) => (
                  <input
                    key={field}
                    type="number"
                    className="settings-number"
                    min={IO_BOUNDS[field][0]}
                    max={IO_BOUNDS[field][1]}
                    value={s.ioScheduling[key][field]}
                    onChange={(e) =>
                      edit('ioScheduling', { [key]: { ...s.ioScheduling[key], [field]: clampField(e.target.value, IO_BOUNDS[field]) } })
                    }
                    data-testid={`settings-io-${key}-${field}`}
                  />
                ))}
              </div>
            ))}
          </div>
        </Section>

        <Section title={t.settings.reportTitle} desc={t.settings.reportDesc}>
          <div className="field-row">
            <span className="field-label">{t.settings.defaultExportPath}</span>
            <div className="path-selector">
              <input
                type="text"
                className="settings-input"
                value={s.report.defaultExportPath}
                placeholder="/path/to/reports"
                onChange={(e) => edit('report', { defaultExportPath: e.target.value })}
                data-testid="settings-export-path"
              />
              <button type="button" className="btn-secondary" onClick={() => void browseExportPath()} data-testid="settings-export-browse">
                {t.common.browse}
              </button>
            </div>
          </div>
          <div className="field-row">
            <span className="field-label">{t.settings.exportFormat}</span>
            <div className="algo-grid algo-grid--compact">
              {chip(s.report.exportFormat !== 'txt', 'HTML', () => edit('report', { exportFormat: 'html' }), 'settings-format-html')}
              {chip(s.report.exportFormat === 'txt', 'TXT', () => edit('report', { exportFormat: 'txt' }), 'settings-format-txt')}
            </div>
          </div>
          <ToggleRow label={t.settings.askPathEachTime} checked={s.report.askPathEachTime} onChange={(v) => edit('report', { askPathEachTime: v })} testId="settings-ask-path" />
          <ToggleRow label={t.settings.askFormatEachTime} checked={s.report.askFormatEachTime} onChange={(v) => edit('report', { askFormatEachTime: v })} testId="settings-ask-format" />
          <hr style={{ border: 0, borderTop: '1px solid #1c1c22', margin: '14px 0' }} />
          <div className="toggle-label">{t.settings.clearLogs}</div>
          <div className="toggle-desc">{t.settings.clearLogsDesc}</div>
          <div className="field-row-inline" style={{ marginTop: 10, justifyContent: 'flex-start' }}>
            <span>{t.settings.clearLogsDays}:</span>
            <NumberSelect value={clearDays} choices={CLEAR_LOG_DAYS.map((d) => ({ value: d, label: String(d) }))} onChange={setClearDays} testId="settings-clear-days" />
            {!clearOpen ? (
              <button type="button" className="btn-sm btn-danger" onClick={() => setClearOpen(true)} data-testid="settings-clear-logs">
                {t.settings.clearLogsBtn}
              </button>
            ) : (
              <>
                <span style={{ color: '#ef4444', fontSize: 12 }}>{t.settings.clearLogsConfirm}</span>
                <button type="button" className="btn-sm btn-danger" disabled={clearing} onClick={() => void clearLogs()} data-testid="settings-clear-confirm">
                  {clearing ? t.common.saving : t.settings.clearLogsBtn}
                </button>
                <button type="button" className="btn-sm" onClick={() => setClearOpen(false)} data-testid="settings-clear-cancel">
                  {t.common.cancel}
                </button>
              </>
            )}
          </div>
        </Section>

        <Section title={t.settings.emailTitle} desc={t.settings.emailDesc} testId="settings-email">
          <ToggleRow label={t.settings.enableEmail} desc={t.settings.enableEmailDesc} checked={s.email.enabled} onChange={(v) => edit('email', { enabled: v })} testId="settings-email-enabled" />
          {s.email.enabled && (
            <div className="email-fields">
              <TextField label={t.settings.smtpHost} value={s.email.smtpHost} placeholder="smtp.example.com" onChange={(v) => edit('email', { smtpHost: v })} testId="settings-smtp-host" />
              <div className="field-row" style={{ flexDirection: 'row', gap: 16, alignItems: 'flex-end' }}>
                <label className="field-label">
                  {t.settings.port}
                  <input
                    type="number"
                    className="settings-input"
                    min={0}
                    max={65535}
                    value={s.email.smtpPort}
                    onChange={(e) => edit('email', { smtpPort: e.target.value === '' ? 0 : Number(e.target.value) })}
                    data-testid="settings-smtp-port"
                    style={{ display: 'block', width: 110, marginTop: 6, fontWeight: 400, letterSpacing: 'normal' }}
                  />
                </label>
                <div style={{ flex: 1 }}>
                  <ToggleRow label={t.settings.tls} checked={s.email.useTls} onChange={(v) => edit('email', { useTls: v })} testId="settings-smtp-tls" compact />
                </div>
              </div>
              <TextField label={t.settings.username} value={s.email.smtpUsername} placeholder="dit@example.com" onChange={(v) => edit('email', { smtpUsername: v })} testId="settings-smtp-user" />
              <TextField
                label={t.settings.smtpPassword}
                type="password"
                value={password}
                placeholder={s.email.smtpPasswordSet ? t.settings.smtpPasswordSet : t.settings.smtpPasswordPlaceholder}
                onChange={setPassword}
                testId="settings-smtp-password"
              />
              <TextField label={t.settings.fromAddress} type="email" value={s.email.fromAddress} placeholder="korvel@example.com" onChange={(v) => edit('email', { fromAddress: v })} testId="settings-from" />
              <TextField label={t.settings.toAddress} type="email" value={s.email.toAddress} placeholder="team@example.com" onChange={(v) => edit('email', { toAddress: v })} testId="settings-to" />
            </div>
          )}
        </Section>

        <Section title={t.settings.soundTitle} desc={t.settings.soundDesc}>
          <ToggleRow label={t.settings.soundEnabled} desc={t.settings.soundEnabledDesc} checked={s.sound.enabled} onChange={(v) => edit('sound', { enabled: v })} testId="settings-sound-enabled" />
          {s.sound.enabled && (
            <>
              <div className="number-row">
                <span className="toggle-label">{t.settings.soundVolume}</span>
                <span style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
                  <input
                    type="range"
                    min={0}
                    max={100}
                    step={1}
                    value={volumePercent(s.sound.volume)}
                    onChange={(e) => edit('sound', { volume: volumeFromSlider(Number(e.target.value)) })}
                    data-testid="settings-volume"
                  />
                  <span data-testid="settings-volume-text">{volumePercent(s.sound.volume)}%</span>
                </span>
              </div>
              {soundRows.map((row) => (
                <ToggleRow
                  key={row.key}
                  label={row.label}
                  desc={row.desc}
                  checked={s.sound[row.key]}
                  onChange={(v) => edit('sound', { [row.key]: v })}
                  testId={`settings-sound-${row.key}`}
                  extra={
                    <button type="button" className="btn-xs" onClick={() => testSound(row.key)} data-testid={`settings-sound-test-${row.key}`}>
                      {t.settings.soundTest}
                    </button>
                  }
                />
              ))}
            </>
          )}
        </Section>

        <Section title={t.settings.notificationTitle} desc={t.settings.notificationDesc}>
          <ToggleRow label={t.settings.notificationEnabled} desc={t.settings.notificationEnabledDesc} checked={s.notification.enabled} onChange={(v) => edit('notification', { enabled: v })} testId="settings-notification-enabled" />
          {s.notification.enabled && (
            <>
              <div className="number-row">
                <button type="button" className="btn-sm" onClick={() => void askPermission()} data-testid="settings-permission">
                  {t.settings.notificationPermission}
                </button>
                <span
                  style={{ color: permission === 'granted' ? '#4caf50' : '#ef4444', fontSize: 12 }}
                  data-testid="settings-permission-state"
                >
                  {permission === 'unknown' ? '—' : permission === 'granted' ? t.settings.notificationGranted : t.settings.notificationDenied}
                </span>
              </div>
              {notificationRows.map((row) => (
                <ToggleRow
                  key={row.key}
                  label={row.label}
                  desc={row.desc}
                  checked={s.notification[row.key]}
                  onChange={(v) => edit('notification', { [row.key]: v })}
                  testId={`settings-notification-${row.key}`}
                />
              ))}
            </>
          )}
        </Section>

        <Section title={t.settings.cloudSyncTitle} desc={t.settings.cloudSyncDesc} testId="settings-cloud">
          <ToggleRow label={t.settings.cloudEnabled} checked={s.cloud.enabled} onChange={(v) => edit('cloud', { enabled: v })} testId="settings-cloud-enabled" />
          {s.cloud.enabled && (
            <>
              <div className="field-row" style={{ marginTop: 12 }}>
                <label className="field-label">
                  {t.settings.cloudProvider}
                  <select
                    className="settings-select"
                    value={provider.type}
                    onChange={(e) => edit('cloud', { provider: emptyProvider(e.target.value === 's3' ? 's3' : 'webdav') })}
                    data-testid="settings-cloud-provider"
                    style={{ display: 'block', marginTop: 6, fontWeight: 400, letterSpacing: 'normal', textTransform: 'none' }}
                  >
                    <option value="webdav">{t.settings.cloudProviderWebdav}</option>
                    <option value="s3">{t.settings.cloudProviderS3}</option>
                  </select>
                </label>
              </div>
              <div className="email-fields">
                {provider.type === 's3' ? (
                  <>
                    <TextField label={t.settings.cloudEndpoint} value={provider.endpoint} placeholder="https://s3.example.com" onChange={(v) => editProvider({ endpoint: v })} testId="settings-cloud-endpoint" />
                    <TextField label={t.settings.cloudRegion} value={provider.region} placeholder="cn-hangzhou" onChange={(v) => editProvider({ region: v })} testId="settings-cloud-region" />
                    <TextField label={t.settings.cloudBucket} value={provider.bucket} onChange={(v) => editProvider({ bucket: v })} testId="settings-cloud-bucket" />
                    <TextField label={t.settings.cloudAccessKey} value={provider.accessKey} onChange={(v) => editProvider({ accessKey: v })} testId="settings-cloud-access-key" />
                    <TextField
                      label={t.settings.cloudSecretKey}
                      type="password"
                      value={provider.secretKey}
                      placeholder={secretStored && storedSecret.current?.type === 's3' ? t.settings.secretStored : undefined}
                      onChange={(v) => editProvider({ secretKey: v })}
                      testId="settings-cloud-secret"
                    />
                    {secretStored && storedSecret.current?.type === 's3' && provider.secretKey === '' && (
                      <button type="button" className="btn-xs" onClick={forgetSecret} data-testid="settings-cloud-secret-clear">
                        {t.settings.secretClear}
                      </button>
                    )}
                  </>
                ) : (
                  <>
                    <TextField label={t.settings.cloudEndpoint} value={provider.endpoint} placeholder="https://nas.example.com/dav" onChange={(v) => editProvider({ endpoint: v })} testId="settings-cloud-endpoint" />
                    <TextField label={t.settings.cloudUsername} value={provider.username} onChange={(v) => editProvider({ username: v })} testId="settings-cloud-username" />
                    <TextField
                      label={t.settings.cloudPassword}
                      type="password"
                      value={provider.password}
                      placeholder={secretStored && storedSecret.current?.type === 'webdav' ? t.settings.secretStored : undefined}
                      onChange={(v) => editProvider({ password: v })}
                      testId="settings-cloud-password"
                    />
                    {secretStored && storedSecret.current?.type === 'webdav' && provider.password === '' && (
                      <button type="button" className="btn-xs" onClick={forgetSecret} data-testid="settings-cloud-secret-clear">
                        {t.settings.secretClear}
                      </button>
                    )}
                    <TextField label={t.settings.cloudRoot} value={provider.root} placeholder="/Korvel" onChange={(v) => editProvider({ root: v })} testId="settings-cloud-root" />
                  </>
                )}
              </div>
              <ToggleRow label={t.settings.cloudSyncProxies} checked={s.cloud.syncProxies} onChange={(v) => edit('cloud', { syncProxies: v })} testId="settings-cloud-proxies" />
              <div className="number-row">
                <button type="button" className="btn-secondary" disabled={testing} onClick={() => void testCloud()} data-testid="settings-cloud-test">
                  {testing ? t.settings.testing : t.settings.cloudTestConnection}
                </button>
                {testResult && (
                  <span style={{ color: testResult.ok ? '#22c55e' : '#ef4444', fontSize: 12 }} data-testid="settings-cloud-result">
                    {testResult.text}
                  </span>
                )}
              </div>
            </>
          )}
        </Section>

        <Section title={t.settings.diagnosticsTitle} desc={t.settings.diagnosticsDesc}>
          <button type="button" className="btn-secondary" disabled={bundling} onClick={() => void exportBundle()} data-testid="settings-bundle">
            {bundling ? t.settings.exportingBundle : t.settings.exportDebugBundle}
          </button>
          {bundlePath && (
            <p style={{ marginTop: 10, fontSize: 12 }} data-testid="settings-bundle-path">
              {t.settings.bundleSavedTo} <code>{bundlePath}</code>
            </p>
          )}
        </Section>

        <Section title={t.systemLog.title} desc={t.systemLog.desc}>
          <SystemLogPanel />
        </Section>
      </div>
    </div>
  );
}
