// The workflow presets: a list of cards on the left and one editor on the
// right, for creating, editing, duplicating and deleting presets.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invokeCommand, isInShell, openDialog } from '../bridge';
import { dataOf, errorOf, type Answer } from '../bridge/answer';
import type { WorkflowPreset } from '../bridge/types';
import { Banner } from '../app/Banner';
import { AlgoChips, NumberSelect, ProxyFields, ToggleRow } from '../app/controls';
import { useTickets } from '../app/latest';
import { useI18n } from '../i18n';
import { BUFFER_CHOICES, emptyPreset, forDuplicate, forEditing, isNameMissing, RETRY_CHOICES, withDestinations } from './presetRules';

export function PresetsView() {
  const { t } = useI18n();
  const [presets, setPresets] = useState<WorkflowPreset[]>([]);
  const [editing, setEditing] = useState<WorkflowPreset | null>(null);
  const [creating, setCreating] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Why the stored presets cannot be read (a damaged presets.json): shown
  // with the offer to move the file aside.
  const [unreadable, setUnreadable] = useState<string | null>(null);
  const [moving, setMoving] = useState(false);
  const loads = useTickets();
  const editingRef = useRef(editing);
  editingRef.current = editing;

  const load = useCallback(async () => {
    const ticket = loads.take();
    try {
      const answer = await invokeCommand<Answer<WorkflowPreset[]>>('list_presets');
      const list = dataOf(answer);
      if (!loads.current(ticket)) return;
      if (Array.isArray(list)) {
        setPresets(list);
        setUnreadable(null);
      } else {
        setUnreadable(errorOf(answer) || t.presets.loadFailed);
      }
    } catch (reason) {
      if (loads.current(ticket)) setUnreadable(errorText(reason));
    }
  }, [loads, t]);

  const moveAside = async () => {
    setMoving(true);
    try {
      const answer = await invokeCommand<Answer<string>>('move_presets_aside');
      if (answer && answer.success === true) {
        setError(null);
        await load();
      } else {
        setError(errorOf(answer) || t.presets.moveAsideFailed);
      }
    } catch (reason) {
      setError(errorText(reason));
    }
    setMoving(false);
  };

  useEffect(() => {
    void load();
  }, [load]);

  const open = (record: WorkflowPreset, asNew: boolean) => {
    setError(null);
    setEditing(record);
    setCreating(asNew);
  };
  const close = () => {
    setEditing(null);
    setCreating(false);
  };
  const change = (patch: Partial<WorkflowPreset>) => setEditing((prev) => (prev ? { ...prev, ...patch } : prev));

  const addDestination = async () => {
    if (!isInShell()) return;
    try {
      const chosen = await openDialog({ directory: true, title: t.presets.defaultDestinations });
      const paths = Array.isArray(chosen) ? chosen : typeof chosen === 'string' ? [chosen] : [];
      if (paths.length > 0) setEditing((prev) => (prev ? { ...prev, defaultDestPaths: withDestinations(prev.defaultDestPaths, paths) } : prev));
    } catch (reason) {
      setError(errorText(reason));
    }
  };

  const save = async () => {
    if (!editing) return;
    if (isNameMissing(editing.name)) {
      setError(t.presets.presetNameRequired);
      return;
    }
    setSaving(true);
    setError(null);
    try {
      const answer = await invokeCommand<Answer<WorkflowPreset>>(creating ? 'create_preset' : 'update_preset', {
        presetData: editing,
      });
      if (answer && answer.success === true) {
        await load();
        close();
      } else {
        setError(errorOf(answer) || t.presets.saveFailed);
      }
    } catch (reason) {
      setError(errorText(reason));
    }
    setSaving(false);
  };

  const remove = async (preset: WorkflowPreset) => {
    try {
      const answer = await invokeCommand<Answer<boolean>>('delete_preset', { presetId: preset.id });
      if (answer && answer.success === true) {
        await load();
        // The editor closes when it holds the deleted preset (a new record has no id yet).
        if (editingRef.current && editingRef.current.id !== '' && editingRef.current.id === preset.id) close();
      } else {
        setError(errorOf(answer) || t.presets.deleteFailed);
      }
    } catch (reason) {
      setError(errorText(reason));
    }
  };

  const e = editing;
  return (
    <div data-testid="presets-view">
      <div className="view-header">
        <h1>{t.presets.title}</h1>
        <button type="button" className="btn-primary" onClick={() => open(emptyPreset(), true)} data-testid="preset-new">
          {t.presets.newPreset}
        </button>
      </div>
      <Banner kind="error" text={error} onDismiss={() => setError(null)} testId="presets-error" />
      {unreadable !== null && (
        <div className="error-banner" role="alert" data-testid="presets-unreadable">
          <span style={{ flex: 1 }}>{unreadable}</span>
          <button type="button" className="btn-small" disabled={moving} onClick={() => void moveAside()} data-testid="presets-move-aside">
            {t.presets.moveAside}
          </button>
        </div>
      )}

      <div className="presets-layout">
        <div className="preset-list">
          {presets.length === 0 ? (
            <div className="empty-state" data-testid="presets-empty">
              <p>{t.presets.noPresets}</p>
            </div>
          ) : (
            presets.map((p) => (
              <div
                key={p.id}
                className={e && !creating && e.id === p.id ? 'preset-card preset-card--active' : 'preset-card'}
                onClick={() => open(forEditing(p), false)}
                data-testid="preset-card"
                data-preset-id={p.id}
              >
                <div className="preset-card-header">
                  <span className="preset-card-name">{p.name}</span>
                  <span className="preset-card-badges">
                    {p.cascade && <span className="preset-badge preset-badge--cascade">{t.presets.cascade}</span>}
                    {p.generateMhl && <span className="preset-badge preset-badge--mhl">MHL</span>}
                    {p.generateProxies && <span className="preset-badge preset-badge--mhl">{t.presets.proxyBadge}</span>}
                  </span>
                </div>
                {p.description !== '' && <div className="preset-card-desc">{p.description}</div>}
                <div className="preset-card-meta">
                  <span className="preset-card-algos">{(p.hashAlgorithms ?? []).join(', ')}</span>
                  <span className="preset-card-flags">
                    {[p.sourceVerify && t.presets.srcVerify, p.postVerify && t.presets.postVerifyFlag].filter(Boolean).join(' · ')}
                  </span>
                </div>
                <div className="preset-card-actions">
                  <button
                    type="button"
                    className="btn-xs"
                    onClick={(ev) => {
                      ev.stopPropagation();
                      open(forDuplicate(p), true);
                    }}
                    data-testid="preset-duplicate"
                  >
                    {t.common.duplicate}
                  </button>
                  <button
                    type="button"
                    className="btn-xs btn-danger"
                    onClick={(ev) => {
                      ev.stopPropagation();
                      void remove(p);
                    }}
                    data-testid="preset-delete"
                  >
                    {t.common.delete}
                  </button>
                </div>
              </div>
            ))
          )}
        </div>

        {e && (
          <div className="preset-editor" data-testid="preset-editor">
            <h2>{creating ? t.presets.newTitle : t.presets.editTitle}</h2>
            <div className="form-group">
              <label htmlFor="preset-name">{t.presets.name}</label>
              <input
                id="preset-name"
                type="text"
                value={e.name}
                placeholder={t.presets.namePlaceholder}
                onChange={(ev) => change({ name: ev.target.value })}
                data-testid="preset-name"
              />
            </div>
            <div className="form-group">
              <label htmlFor="preset-desc">{t.presets.description}</label>
              <input
                id="preset-desc"
                type="text"
                value={e.description}
                placeholder={t.presets.descPlaceholder}
                onChange={(ev) => change({ description: ev.target.value })}
                data-testid="preset-description"
              />
            </div>
            <div className="form-group">
              <span className="field-label">{t.presets.hashAlgorithms}</span>
              <AlgoChips selected={e.hashAlgorithms} onChange={(next) => change({ hashAlgorithms: next })} testIdPrefix="preset-algo" compact />
            </div>
            <div className="preset-toggles">
              <ToggleRow label={t.presets.sourceVerification} checked={e.sourceVerify} onChange={(v) => change({ sourceVerify: v })} testId="preset-source-verify" compact />
              <ToggleRow label={t.presets.postCopyVerification} checked={e.postVerify} onChange={(v) => change({ postVerify: v })} testId="preset-post-verify" compact />
              <ToggleRow label={t.presets.generateAscMhl} checked={e.generateMhl} onChange={(v) => change({ generateMhl: v })} testId="preset-generate-mhl" compact />
              <ToggleRow label={t.presets.cascadingCopy} checked={e.cascade} onChange={(v) => change({ cascade: v })} testId="preset-cascade" compact />
              <ToggleRow label={t.presets.generateProxies} checked={e.generateProxies} onChange={(v) => change({ generateProxies: v })} testId="preset-generate-proxies" compact />
              <ToggleRow label={t.presets.autoExportReport} checked={e.autoExportReport} onChange={(v) => change({ autoExportReport: v })} testId="preset-auto-export" compact />
            </div>
            {e.generateProxies && (
              <ProxyFields
                value={e.proxyConfig}
                onChange={(patch) => change({ proxyConfig: { ...e.proxyConfig, ...patch } })}
                labels={{ format: t.presets.proxyFormat, width: t.presets.proxyWidth, burnTimecode: t.presets.proxyBurnTC }}
                testIdPrefix="preset-proxy"
              />
            )}
            <div className="settings-grid" style={{ marginTop: 12 }}>
              <label className="proxy-setting-item">
                <span>{t.presets.bufferSize}</span>
                <NumberSelect value={e.bufferSize} choices={BUFFER_CHOICES} onChange={(bufferSize) => change({ bufferSize })} testId="preset-buffer-size" />
              </label>
              <label className="proxy-setting-item">
                <span>{t.presets.maxRetries}</span>
                <NumberSelect
                  value={e.maxRetries}
                  choices={RETRY_CHOICES.map((n) => ({ value: n, label: String(n) }))}
                  onChange={(maxRetries) => change({ maxRetries })}
                  testId="preset-max-retries"
                />
              </label>
            </div>
            <div className="form-group" style={{ marginTop: 12 }}>
              <span className="field-label">{t.presets.defaultDestinations}</span>
              <div className="preset-dest-list">
                {e.defaultDestPaths.map((path, i) => (
                  <div className="preset-dest-row" key={`${i}:${path}`} data-testid="preset-dest">
                    <input type="text" readOnly value={path} title={path} />
                    <button
                      type="button"
                      className="btn-remove"
                      aria-label={t.common.delete}
                      onClick={() => change({ defaultDestPaths: e.defaultDestPaths.filter((_, j) => j !== i) })}
                      data-testid="preset-dest-remove"
                    >
                      ×
                    </button>
                  </div>
                ))}
              </div>
              <button type="button" className="btn-secondary btn-sm" onClick={() => void addDestination()} data-testid="preset-add-dest">
                + {t.presets.addDestination}
              </button>
            </div>
            <div className="preset-editor-actions">
              <button
                type="button"
                className="btn-secondary"
                onClick={() => {
                  close();
                  setError(null);
                }}
                data-testid="preset-cancel"
              >
                {t.common.cancel}
              </button>
              <button type="button" className="btn-primary" disabled={saving} onClick={() => void save()} data-testid="preset-save">
                {saving ? t.common.saving : creating ? t.presets.createPreset : t.presets.saveChanges}
              </button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
