// The new-offload dialog: name, source, ordered destinations (the first is the
// primary), a workflow preset or options set by hand, proxies and hash
// algorithms, and an optional order of the destinations by measured write speed.
import { useEffect, useRef, useState } from 'react';
import { errorText, invokeCommand, openDialog, previewMode } from '../bridge';
import type {
  AppSettings,
  CommandResult,
  HashAlgorithmName,
  ProxyConfig,
  StartOffloadRequest,
  VolumeInfoResponse,
  WorkflowPreset,
} from '../bridge/types';
import { AlgoChips, ProxyFields } from '../app/controls';
import { Dialog } from '../app/Dialog';
import { baseName, formatSpeed } from '../format';
import { useI18n } from '../i18n';
import {
  addDestination,
  buildRequest,
  canStart,
  DEFAULT_HASH_ALGORITHMS,
  defaultJobName,
  isHashAlgorithm,
  markedSegments,
  moveDestination,
  orderBySpeed,
  presetDestinations,
} from './offloadSetup';

interface NewOffloadDialogProps {
  initialSource?: string;
  onStart: (request: StartOffloadRequest) => void;
  onCancel: () => void;
}

const PREVIEW_SOURCE = '/media/dit/ALEXA_A001';
const previewDestination = (n: number) => `/media/dit/RAID_SHUTTLE_0${n}`;

function dataOf<T>(answer: unknown): T | null {
  const r = answer as CommandResult<T> | null;
  return r && r.success === true && r.data !== null && r.data !== undefined ? r.data : null;
}

async function chooseFolder(title: string): Promise<string | null> {
  try {
    const picked = await openDialog({ directory: true, multiple: false, title });
    const path = Array.isArray(picked) ? picked[0] : picked;
    return typeof path === 'string' && path !== '' ? path : null;
  } catch (reason) {
    console.error('Failed to open the folder chooser:', errorText(reason));
    return null;
  }
}

function Check({ label, checked, onChange, testId }: { label: string; checked: boolean; onChange: (v: boolean) => void; testId: string }) {
  return (
    <label className="checkbox-label">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} data-testid={testId} />
      <span>{label}</span>
    </label>
  );
}

export function NewOffloadDialog({ initialSource = '', onStart, onCancel }: NewOffloadDialogProps) {
  const { t, locale } = useI18n();
  const [name, setName] = useState(() => defaultJobName(locale, new Date()));
  const [sourcePath, setSourcePath] = useState(initialSource);
  const [destPaths, setDestPaths] = useState<string[]>([]);
  const [presets, setPresets] = useState<WorkflowPreset[]>([]);
  const [presetId, setPresetId] = useState<string | null>(null);
  const [hashAlgorithms, setHashAlgorithms] = useState<HashAlgorithmName[]>([...DEFAULT_HASH_ALGORITHMS]);
  const [sourceVerify, setSourceVerify] = useState(true);
  const [postVerify, setPostVerify] = useState(true);
  const [generateMhl, setGenerateMhl] = useState(true);
  const [cascade, setCascade] = useState(false);
  const [speedPriority, setSpeedPriority] = useState(false);
  const [generateProxies, setGenerateProxies] = useState(false);
  const [proxyFormat, setProxyFormat] = useState<ProxyConfig['format']>('H264');
  const [proxyWidth, setProxyWidth] = useState(1920);
  const [burnTimecode, setBurnTimecode] = useState(true);
  const [speeds, setSpeeds] = useState<ReadonlyMap<string, number>>(new Map());
  const [measuring, setMeasuring] = useState(false);
  const [unavailable, setUnavailable] = useState<string[]>([]);

  // Answers that arrive after the dialog closed, or after a newer request of the
  // same kind, change nothing.
  const live = useRef(true);
  const presetRequest = useRef(0);
  const measureRequest = useRef(0);
  const destRef = useRef(destPaths);
  destRef.current = destPaths;

  useEffect(() => {
    live.current = true;
    invokeCommand('list_presets').then(
      (answer) => {
        const list = dataOf<WorkflowPreset[]>(answer);
        if (live.current && Array.isArray(list)) setPresets(list);
      },
      (reason: unknown) => console.error('Failed to load presets:', errorText(reason)),
    );
    invokeCommand('get_settings').then(
      (answer) => {
        const offload = dataOf<AppSettings>(answer)?.offload;
        if (!live.current || !offload) return;
        const algorithms = Array.isArray(offload.hashAlgorithms) ? offload.hashAlgorithms.filter(isHashAlgorithm) : [];
        if (algorithms.length > 0) setHashAlgorithms(algorithms);
        if (typeof offload.sourceVerify === 'boolean') setSourceVerify(offload.sourceVerify);
        if (typeof offload.postVerify === 'boolean') setPostVerify(offload.postVerify);
        if (typeof offload.generateMhl === 'boolean') setGenerateMhl(offload.generateMhl);
        if (typeof offload.cascade === 'boolean') setCascade(offload.cascade);
      },
      (reason: unknown) => console.error('Failed to load settings:', errorText(reason)),
    );
    return () => {
      live.current = false;
    };
  }, []);

  /** An option changed by hand: the fields no longer follow the preset. */
  const byHand = <T,>(set: (v: T) => void) => (value: T) => {
    set(value);
    setPresetId(null);
  };

  const browseSource = async () => {
    if (previewMode) {
      setSourcePath(PREVIEW_SOURCE);
      return;
    }
    const path = await chooseFolder(t.jobs.sourceCard);
    if (path && live.current) setSourcePath(path);
  };

  const addDest = async () => {
    if (previewMode) {
      setDestPaths((list) => addDestination(list, previewDestination(list.length + 1)));
      return;
    }
    const path = await chooseFolder(t.jobs.destinations);
    if (path && live.current) setDestPaths((list) => addDestination(list, path));
  };

  const move = (index: number, direction: -1 | 1) => {
    setDestPaths((list) => moveDestination(list, index, direction));
    setSpeedPriority(false);
  };

  const remove = (index: number) => setDestPaths((list) => list.filter((_, i) => i !== index));

  const changeSpeedPriority = async (on: boolean) => {
    setSpeedPriority(on);
    const request = ++measureRequest.current;
    const list = destRef.current;
    if (!on || list.length < 2) {
      setMeasuring(false);
      return;
    }
    setMeasuring(true);
    const measured = new Map(speeds);
    try {
      for (const path of list) {
        if (measured.has(path)) continue;
        const answer = await invokeCommand('benchmark_dest_speed', { path });
        const speed = dataOf<number>(answer);
        measured.set(path, typeof speed === 'number' && Number.isFinite(speed) ? speed : 0);
        if (!live.current || request !== measureRequest.current) return;
      }
    } catch (reason) {
      console.error('Failed to measure write speed:', errorText(reason));
      if (live.current && request === measureRequest.current) setMeasuring(false);
      return;
    }
    if (!live.current || request !== measureRequest.current) return;
    setSpeeds(measured);
    setMeasuring(false);
    setDestPaths((current) => {
      const ordered = orderBySpeed(current, measured);
      return ordered.every((p, i) => p === current[i]) ? current : ordered;
    });
  };

  const choosePreset = async (id: string) => {
    const request = ++presetRequest.current;
    const preset = presets.find((p) => p.id === id);
    if (!preset) {
      setPresetId(null);
      return;
    }
    setPresetId(preset.id);
    const algorithms = Array.isArray(preset.hashAlgorithms) ? preset.hashAlgorithms.filter(isHashAlgorithm) : [];
    if (algorithms.length > 0) setHashAlgorithms(algorithms);
    setSourceVerify(preset.sourceVerify);
    setPostVerify(preset.postVerify);
    setGenerateMhl(preset.generateMhl);
    setCascade(preset.cascade);
    setGenerateProxies(preset.generateProxies);
    if (preset.proxyConfig) {
      setProxyFormat(preset.proxyConfig.format);
      setProxyWidth(preset.proxyConfig.width);
      setBurnTimecode(preset.proxyConfig.burnTimecode);
    }
    setUnavailable([]);
    const defaults = Array.isArray(preset.defaultDestPaths) ? preset.defaultDestPaths : [];
    if (defaults.length === 0) return;
    let mountPoints: string[] = [];
    try {
      const volumes = dataOf<VolumeInfoResponse[]>(await invokeCommand('list_volumes'));
      if (Array.isArray(volumes)) {
        mountPoints = volumes.filter((v) => v.isMounted !== false && typeof v.mountPoint === 'string').map((v) => v.mountPoint);
      }
    } catch (reason) {
      console.error('Failed to load volumes:', errorText(reason));
    }
    if (!live.current || request !== presetRequest.current) return;
    const { available, unavailable: missing } = presetDestinations(defaults, mountPoints);
    setDestPaths(available);
    setUnavailable(missing);
  };

  const start = () => {
    if (!canStart(sourcePath, destPaths)) return;
    onStart(
      buildRequest({
        name,
        sourcePath,
        destPaths,
        hashAlgorithms,
        sourceVerify,
        postVerify,
        generateMhl,
        cascade,
        generateProxies,
        proxyFormat,
        proxyWidth,
        burnTimecode,
      }),
    );
  };

  const cascadeNotice =
    cascade && destPaths.length >= 2
      ? markedSegments(t.jobs.cascadeInfo, { dest: baseName(destPaths[0]), count: destPaths.length - 1 })
      : null;

  return (
    <Dialog
      title={t.jobs.dialogTitle}
      onClose={onCancel}
      onBackdrop={onCancel}
      size="wide"
      testId="new-offload-dialog"
      footer={
        <>
          <button type="button" className="btn-secondary" onClick={onCancel} data-testid="offload-cancel">
            {t.common.cancel}
          </button>
          <button
            type="button"
            className="btn-primary"
            disabled={!canStart(sourcePath, destPaths)}
            onClick={start}
            data-testid="offload-start"
          >
            {t.jobs.startOffload}
          </button>
        </>
      }
    >
      <div className="options-grid">
        <div className="form-group">
          <label htmlFor="offload-name">{t.jobs.jobName}</label>
          <input
            id="offload-name"
            type="text"
            value={name}
            placeholder={t.jobs.jobNamePlaceholder}
            onChange={(e) => setName(e.target.value)}
            data-testid="offload-name"
          />
        </div>

        <div className="form-group">
          <label htmlFor="offload-preset">{t.jobs.workflowPreset}</label>
          <select
            id="offload-preset"
            value={presetId ?? ''}
            onChange={(e) => void choosePreset(e.target.value)}
            data-testid="offload-preset"
          >
            <option value="">{t.jobs.customConfig}</option>
            {presets.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </div>

      </div>

      <div className="form-group">
        <label htmlFor="offload-source">{t.jobs.sourceCard}</label>
        <div className="path-selector">
          <input
            id="offload-source"
            type="text"
            readOnly
            value={sourcePath}
            placeholder={t.jobs.sourcePlaceholder}
            title={sourcePath || undefined}
            data-testid="offload-source"
          />
          <button type="button" className="btn-secondary" onClick={browseSource} data-testid="offload-browse-source">
            {t.common.browse}
          </button>
        </div>
      </div>

      <div className="form-group">
        <span className="field-label">
          {t.jobs.destinations} ({destPaths.length} {t.jobs.selected})
        </span>
        {destPaths.length > 0 && (
          <div className="dest-list">
            {destPaths.map((path, i) => {
              const speed = speeds.get(path);
              return (
                <div className="dest-item" key={path} data-testid="offload-dest">
                  <div className="dest-reorder-btns">
                    <button
                      type="button"
                      className="btn-reorder"
                      title="Move up"
                      aria-label="Move up"
                      disabled={i === 0 || speedPriority}
                      onClick={() => move(i, -1)}
                      data-testid="offload-dest-up"
                    >
                      ▲
                    </button>
                    <button
                      type="button"
                      className="btn-reorder"
                      title="Move down"
                      aria-label="Move down"
                      disabled={i === destPaths.length - 1 || speedPriority}
                      onClick={() => move(i, 1)}
                      data-testid="offload-dest-down"
                    >
                      ▼
                    </button>
                  </div>
                  <span className="dest-index">{i === 0 && cascade ? t.jobs.primary : `${t.jobs.dest} ${i + 1}`}</span>
                  <span className="dest-path" title={path} data-testid="offload-dest-path">
                    {path}
                  </span>
                  {speed !== undefined && (
                    <span className="label-hint" style={{ fontVariantNumeric: 'tabular-nums' }} data-testid="offload-dest-speed">
                      {formatSpeed(speed)}
                    </span>
                  )}
                  <button
                    type="button"
                    className="btn-remove"
                    title={t.common.delete}
                    aria-label={t.common.delete}
                    onClick={() => remove(i)}
                    data-testid="offload-dest-remove"
                  >
                    ×
                  </button>
                </div>
              );
            })}
          </div>
        )}
        <button type="button" className="btn-add-dest" onClick={addDest} data-testid="offload-add-dest">
          {t.jobs.addDest}
        </button>
        {measuring && (
          <div className="speed-priority-hint" data-testid="offload-speed-hint">
            {t.jobs.speedPriorityBenchmarking}
          </div>
        )}
        {!measuring && speedPriority && cascade && (
          <div className="speed-priority-hint" data-testid="offload-speed-hint">
            {t.jobs.speedPriorityHint}
          </div>
        )}
        {cascadeNotice && (
          <div className="info-banner" style={{ margin: 0, display: 'block' }} data-testid="offload-cascade-info">
            {cascadeNotice.map((s, i) => (s.bold ? <strong key={i}>{s.text}</strong> : <span key={i}>{s.text}</span>))}
          </div>
        )}
        {unavailable.length > 0 && (
          <div className="preset-unavailable-notice" data-testid="offload-unavailable">
            <div>{t.jobs.presetPathsUnavailable}</div>
            {unavailable.map((p) => (
              <span className="unavailable-path" key={p}>
                {p}
              </span>
            ))}
          </div>
        )}
      </div>

      <div className="form-group">
        <span className="field-label">{t.jobs.options}</span>
        <div className="options-grid">
          <Check label={t.jobs.sourceVerify} checked={sourceVerify} onChange={byHand(setSourceVerify)} testId="offload-source-verify" />
          <Check label={t.jobs.postVerify} checked={postVerify} onChange={byHand(setPostVerify)} testId="offload-post-verify" />
          <Check label={t.jobs.generateMhl} checked={generateMhl} onChange={byHand(setGenerateMhl)} testId="offload-generate-mhl" />
          <Check label={t.jobs.cascadeCopy} checked={cascade} onChange={byHand(setCascade)} testId="offload-cascade" />
          <Check
            label={t.jobs.generateProxies}
            checked={generateProxies}
            onChange={byHand(setGenerateProxies)}
            testId="offload-generate-proxies"
          />
          {cascade && (
            <label className="speed-priority-label">
              <input
                type="checkbox"
                checked={speedPriority}
                onChange={(e) => void changeSpeedPriority(e.target.checked)}
                data-testid="offload-speed-priority"
              />
              <span>{t.jobs.speedPriority}</span>
            </label>
          )}
        </div>
        {generateProxies && (
          <ProxyFields
            value={{ format: proxyFormat, width: proxyWidth, burnTimecode }}
            onChange={(patch) => {
              if (patch.format !== undefined) byHand(setProxyFormat)(patch.format);
              if (patch.width !== undefined) byHand(setProxyWidth)(patch.width);
              if (patch.burnTimecode !== undefined) byHand(setBurnTimecode)(patch.burnTimecode);
            }}
            labels={{ format: t.jobs.proxyFormat, width: t.jobs.proxyWidth, burnTimecode: t.jobs.proxyBurnTC }}
            testIdPrefix="offload-proxy"
          />
        )}
      </div>

      <div className="form-group" style={{ marginBottom: 0 }}>
        <span className="field-label">{t.jobs.hashAlgorithms}</span>
        <AlgoChips selected={hashAlgorithms} onChange={byHand(setHashAlgorithms)} testIdPrefix="offload-algo" identifiers />
      </div>
    </Dialog>
  );
}
