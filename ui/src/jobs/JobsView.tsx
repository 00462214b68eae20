// The jobs view, home of the interface and mounted for the whole life of the
// page: live cards of the running and recently finished offloads, history rows
// of the job database, the new-offload start flow, and the batch toolbar.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invokeCommand, isInShell, setActiveJobCount, subscribeEvent } from '../bridge';
import { dataOf, errorOf, type Answer } from '../bridge/answer';
import type { JobInfo, StartOffloadRequest } from '../bridge/types';
import { useI18n } from '../i18n';
import {
  DEFAULT_NOTIFICATION_SETTINGS,
  DEFAULT_SOUND_SETTINGS,
  notificationSettingsOf,
  notifyDesktop,
  playSound,
  soundSettingsOf,
  type NotificationSettings,
  type SoundSettings,
} from '../notify';
import {
  activeCardCount,
  applyOffloadEvents,
  asOffloadEnvelope,
  cardsInOrder,
  eventSignals,
  newJobCard,
  registerStartedJob,
  type JobCards,
  type OffloadEnvelope,
  type JobCardState,
} from './cards';
import { ConfirmDialog } from './ConfirmDialog';
import { ConflictsDialog } from './ConflictsDialog';
import { HistoryRow } from './HistoryRow';
import { FolderIcon } from './icons';
import { LiveJobCard } from './LiveJobCard';
import { NewOffloadDialog } from './NewOffloadDialog';
import { PresetNameDialog } from './PresetNameDialog';
import { SourceReleasedModal } from './SourceReleasedModal';
import { SpaceCheckDialog } from './SpaceCheckDialog';
import { isActivePhase, isTerminalPhase } from './status';
import { useStartFlow } from './useStartFlow';

export const LIST_POLL_MS = 3000;
export const TOAST_MS = 2500;
const NOTIFICATION_TITLE = 'Korvel';

function updateCard(cards: JobCards, jobId: string, change: (card: JobCardState) => JobCardState): JobCards {
  const card = cards.get(jobId);
  if (!card) return cards;
  const next = new Map(cards);
  next.set(jobId, change(card));
  return next;
}

function putCard(cards: JobCards, card: JobCardState): JobCards {
  const next = new Map(cards);
  next.set(card.jobId, card);
  return next;
}

function dropCard(cards: JobCards, jobId: string): JobCards {
  if (!cards.has(jobId)) return cards;
  const next = new Map(cards);
  next.delete(jobId);
  return next;
}

type Target = string | string[];

export function JobsView() {
  const { t } = useI18n();
  const [rows, setRows] = useState<JobInfo[]>([]);
  const [cards, setCards] = useState<JobCards>(() => new Map());
  const [error, setError] = useState<string | null>(null);
  const [dialogKey, setDialogKey] = useState<number | null>(null);
  const [initialSource, setInitialSource] = useState('');
  const [expanded, setExpanded] = useState<string | null>(null);
  const [selection, setSelection] = useState<ReadonlySet<string>>(() => new Set());
  const [pendingTerminate, setPendingTerminate] = useState<Target | null>(null);
  const [pendingDelete, setPendingDelete] = useState<Target | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  const [presetNameFor, setPresetNameFor] = useState<string | null>(null);
  const [released, setReleased] = useState<{ volume: string; opening: number } | null>(null);

  // What event handlers and actions read at the moment they run.
  const tRef = useRef(t);
  tRef.current = t;
  const cardsRef = useRef(cards);
  cardsRef.current = cards;
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const soundRef = useRef<SoundSettings>({ ...DEFAULT_SOUND_SETTINGS });
  const notifyRef = useRef<NotificationSettings>({ ...DEFAULT_NOTIFICATION_SETTINGS });
  const openings = useRef(0);
  const toastTimer = useRef<number | undefined>(undefined);

  const loadJobs = useCallback(async () => {
    try {
      const answer = await invokeCommand<Answer<JobInfo[]>>('list_jobs');
      const list = dataOf(answer);
      if (Array.isArray(list)) setRows(list);
      else if (answer && answer.success === false) console.error('Failed to load jobs:', errorOf(answer));
    } catch (reason) {
      console.error('Failed to load jobs:', errorText(reason));
    }
  }, []);

  useEffect(() => {
    void loadJobs();
    const timer = window.setInterval(() => void loadJobs(), LIST_POLL_MS);
    return () => window.clearInterval(timer);
  }, [loadJobs]);

  useEffect(() => {
    invokeCommand<Answer<unknown>>('get_settings').then(
      (answer) => {
        const settings = dataOf(answer);
        if (!settings) return;
        soundRef.current = soundSettingsOf(settings);
        notifyRef.current = notificationSettingsOf(settings);
      },
      (reason: unknown) => console.error('Failed to load settings:', errorText(reason)),
    );
  }, []);

  const openReleased = useCallback((volume: string) => {
    setReleased((prev) => (prev ? { ...prev, volume } : { volume, opening: ++openings.current }));
  }, []);

  useEffect(() => {
    if (!isInShell()) return;
    // The window hands the events over in batches, in one task each: they are
    // applied together once the task's last one has come, and drawn once.
    let arrived: OffloadEnvelope[] = [];
    const applyArrived = () => {
      const events = arrived;
      arrived = [];
      const now = Date.now();
      const dict = tRef.current;
      setCards((prev) => applyOffloadEvents(prev, events, now, dict));
      let reload = false;
      for (const { event } of events) {
        const signals = eventSignals(event, dict);
        if (signals.sound) void playSound(signals.sound, soundRef.current);
        if (signals.notification) {
          void notifyDesktop(signals.notification.kind, NOTIFICATION_TITLE, signals.notification.body, notifyRef.current);
        }
        if (signals.releasedVolume !== null) openReleased(signals.releasedVolume);
        reload ||= signals.reloadList;
      }
      if (reload) void loadJobs();
    };
    return subscribeEvent('offload-event', (payload) => {
      const envelope = asOffloadEnvelope(payload);
      if (!envelope) return;
      arrived.push(envelope);
      if (arrived.length === 1) queueMicrotask(applyArrived);
    });
  }, [loadJobs, openReleased]);

  useEffect(() => {
    setActiveJobCount(activeCardCount(cards));
  }, [cards]);
  useEffect(() => () => setActiveJobCount(0), []);

  const openNewOffload = useCallback((source?: string) => {
    if (source !== undefined) setInitialSource(source);
    setDialogKey((k) => (k ?? 0) + 1);
  }, []);

  useEffect(() => {
    const onQuickCopy = (e: Event) => {
      const mountPoint = (e as CustomEvent<{ mountPoint?: unknown } | null>).detail?.mountPoint;
      if (typeof mountPoint === 'string' && mountPoint !== '') openNewOffload(mountPoint);
    };
    window.addEventListener('korvel-quick-copy', onQuickCopy);
    return () => window.removeEventListener('korvel-quick-copy', onQuickCopy);
  }, [openNewOffload]);

  useEffect(() => () => window.clearTimeout(toastTimer.current), []);

  const showToast = (text: string) => {
    window.clearTimeout(toastTimer.current);
    setToast(text);
    toastTimer.current = window.setTimeout(() => setToast(null), TOAST_MS);
  };

  const rowName = (jobId: string) => rowsRef.current.find((r) => r.id === jobId)?.name ?? '';

  // ---------------------------------------------------------------- start flow

  const flow = useStartFlow({
    onStarted: (jobId, name) => setCards((prev) => registerStartedJob(prev, jobId, name, Date.now())),
    onError: (text) => setError(text),
  });

  const startFlow = (request: StartOffloadRequest) => {
    setDialogKey(null);
    setError(null);
    void flow.start(request);
  };

  // ------------------------------------------------------------------- actions

  const pause = async (jobId: string) => {
    const dict = tRef.current;
    const before = cardsRef.current.get(jobId);
    setCards((prev) => updateCard(prev, jobId, (c) => ({ ...c, isPaused: true, phaseMessage: dict.jobs.phasePaused, currentSpeed: 0 })));
    try {
      const answer = await invokeCommand<Answer<boolean>>('pause_offload', { jobId });
      if (answer && answer.success === false) {
        // The run will not pause (it is finishing): the card goes on as it was.
        setCards((prev) => updateCard(prev, jobId, (c) => ({ ...c, isPaused: false, phaseMessage: before ? before.phaseMessage : c.phaseMessage })));
        setError(errorOf(answer));
        return;
      }
    } catch (reason) {
      setError(errorText(reason));
      return;
    }
    void loadJobs();
  };

  const resume = async (jobId: string) => {
    const dict = tRef.current;
    setCards((prev) => updateCard(prev, jobId, (c) => ({ ...c, isPaused: false, phaseMessage: dict.jobs.phaseResuming })));
    try {
      const answer = await invokeCommand<Answer<boolean>>('resume_paused_offload', { jobId });
      if (!answer || answer.success !== true) {
        // The offload no longer runs in the back end (the application was
        // restarted): resume it from its unfinished tasks instead.
        setCards((prev) => putCard(prev, newJobCard(jobId, rowName(jobId) || dict.jobs.phaseResumedOffload, Date.now())));
        const fallback = await invokeCommand<Answer<string>>('resume_offload', { jobId });
        if (!fallback || fallback.success !== true) {
          setCards((prev) => dropCard(prev, jobId));
          setError(errorOf(fallback) || dict.jobs.resumeFailed);
        }
      }
    } catch (reason) {
      setError(errorText(reason));
      return;
    }
    void loadJobs();
  };

  const recover = async (jobId: string) => {
    setError(null);
    const dict = tRef.current;
    const card = cardsRef.current.get(jobId);
    if (card && isActivePhase(card.phase)) return;
    setCards((prev) => putCard(prev, newJobCard(jobId, rowName(jobId) || dict.jobs.phaseResumedOffload, Date.now())));
    try {
      const answer = await invokeCommand<Answer<string>>('resume_offload', { jobId });
      if (!answer || answer.success !== true) {
        setCards((prev) => dropCard(prev, jobId));
        setError(errorOf(answer) || dict.jobs.recoveryFailed);
      }
    } catch (reason) {
      setCards((prev) => dropCard(prev, jobId));
      setError(errorText(reason));
      return;
    }
    void loadJobs();
  };

  const rerun = async (jobId: string) => {
    setError(null);
    try {
      const answer = await invokeCommand<Answer<string>>('rerun_offload', { originalJobId: jobId });
      const newId = dataOf(answer);
      if (typeof newId === 'string' && newId !== '') {
        const row = rowsRef.current.find((r) => r.id === jobId);
        const dict = tRef.current;
        const name = row ? `${row.name} (${dict.jobs.rerun})` : dict.jobs.rerun;
        setCards((prev) => registerStartedJob(prev, newId, name, Date.now()));
        void loadJobs();
      } else {
        setError(errorOf(answer) || tRef.current.jobs.rerunFailed);
      }
    } catch (reason) {
      setError(errorText(reason));
    }
  };

  /** The name comes from the application's own dialog (PresetNameDialog). */
  const saveAsPreset = async (jobId: string, given: string) => {
    setPresetNameFor(null);
    const dict = tRef.current;
    const presetName = given.trim();
    if (presetName === '') return;
    try {
      const answer = await invokeCommand<Answer<unknown>>('save_job_as_preset', { jobId, presetName });
      if (answer && answer.success === true) {
        setError(null);
        showToast(`${dict.jobs.saveAsPresetSuccess}: ${presetName}`);
      } else {
        setError(errorOf(answer) || dict.jobs.saveAsPresetFailed);
      }
    } catch (reason) {
      setError(errorText(reason));
    }
  };

  const confirmTerminate = async () => {
    const target = pendingTerminate;
    setPendingTerminate(null);
    if (target === null) return;
    const ids = Array.isArray(target) ? target : [target];
    const dict = tRef.current;
    setCards((prev) => {
      let next = prev;
      for (const id of ids) {
        next = updateCard(next, id, (c) =>
          isActivePhase(c.phase)
            ? { ...c, phase: 'Terminated', phaseMessage: dict.jobs.phaseTerminated, currentSpeed: 0, isPaused: false }
            : c,
        );
      }
      return next;
    });
    try {
      if (Array.isArray(target)) await invokeCommand('batch_terminate', { jobIds: target });
      else await invokeCommand('terminate_offload', { jobId: target });
    } catch (reason) {
      setError(errorText(reason));
      return;
    }
    setSelection(new Set());
    void loadJobs();
  };

  const confirmDelete = async () => {
    const target = pendingDelete;
    setPendingDelete(null);
    if (target === null) return;
    try {
      if (Array.isArray(target)) await invokeCommand('batch_delete', { jobIds: target });
      else await invokeCommand('delete_job', { jobId: target });
    } catch (reason) {
      setError(errorText(reason));
      return;
    }
    setSelection(new Set());
    // A finished job's card goes with its job; should the job have stayed,
    // its history row shows it again.
    const deleted = Array.isArray(target) ? target : [target];
    setCards((prev) => {
      let next = prev;
      for (const id of deleted) {
        const card = next.get(id);
        if (card && isTerminalPhase(card.phase)) next = dropCard(next, id);
      }
      return next;
    });
    void loadJobs();
  };

  const batchPause = async (jobIds: string[]) => {
    try {
      await invokeCommand('batch_pause', { jobIds });
    } catch (reason) {
      setError(errorText(reason));
      return;
    }
    void loadJobs();
  };

  const resumeAll = async () => {
    const pausedCards = [...cardsRef.current.values()].filter((c) => isActivePhase(c.phase) && c.isPaused).map((c) => c.jobId);
    const pausedRows = rowsRef.current.filter((r) => r.status === 'paused' && !cardsRef.current.has(r.id)).map((r) => r.id);
    for (const jobId of [...pausedCards, ...pausedRows]) {
      try {
        await invokeCommand('resume_paused_offload', { jobId });
      } catch {
        // One that cannot be resumed does not hold up the others.
      }
    }
    void loadJobs();
  };

  // -------------------------------------------------------------------- layout

  const orderedCards = cardsInOrder(cards);
  const historyRows = rows.filter((r) => !cards.has(r.id));
  const activeIds = orderedCards.filter((c) => !isTerminalPhase(c.phase)).map((c) => c.jobId);
  const anyActive = activeIds.length > 0;
  const hasEntries = orderedCards.length > 0 || historyRows.length > 0;
  const selected = [...selection];

  const toggleSelect = (id: string) =>
    setSelection((prev) => {
      const next = new Set(prev);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const toggleExpand = (id: string) => setExpanded((prev) => (prev === id ? null : id));

  return (
    <div data-testid="jobs-view">
      <div className="view-header">
        <h1>{t.jobs.title}</h1>
        <button
          type="button"
          className="btn-primary"
          disabled={flow.busy}
          onClick={() => openNewOffload()}
          data-testid="new-offload-button"
        >
          {flow.busy ? t.jobs.starting : t.jobs.newOffload}
        </button>
      </div>

      {error !== null && (
        <div className="error-banner" role="alert" data-testid="jobs-error">
          <span style={{ flex: 1 }}>{error}</span>
          <button type="button" className="btn-small" onClick={() => setError(null)}>
            {t.common.dismiss}
          </button>
        </div>
      )}

      {dialogKey !== null && (
        <NewOffloadDialog
          key={dialogKey}
          initialSource={initialSource}
          onStart={startFlow}
          onCancel={() => {
            setDialogKey(null);
            setInitialSource('');
          }}
        />
      )}
      {flow.spaceIssues && (
        <SpaceCheckDialog issues={flow.spaceIssues} onClose={flow.dropSpaceCheck} onProceed={flow.proceedDespiteSpace} />
      )}
      {flow.conflicts && (
        <ConflictsDialog conflicts={flow.conflicts} onResolve={flow.resolveConflicts} onCancel={flow.cancelConflicts} />
      )}

      {hasEntries && (
        <div className="job-toolbar" data-testid="job-toolbar">
          <div className="job-toolbar-group">
            <button
              type="button"
              className="btn-toolbar"
              onClick={() => setSelection(new Set([...orderedCards.map((c) => c.jobId), ...historyRows.map((r) => r.id)]))}
            >
              {t.jobs.selectAll}
            </button>
            <button type="button" className="btn-toolbar" onClick={() => setSelection(new Set())}>
              {t.jobs.deselectAll}
            </button>
          </div>
          {selected.length > 0 && (
            <>
              <span className="job-toolbar-divider" />
              <div className="job-toolbar-group">
                <button type="button" className="btn-toolbar btn-toolbar--warning" onClick={() => void batchPause(selected)}>
                  {t.jobs.pauseSelected} ({selected.length})
                </button>
                <button type="button" className="btn-toolbar btn-toolbar--danger" onClick={() => setPendingTerminate(selected)}>
                  {t.jobs.terminateSelected} ({selected.length})
                </button>
                <button type="button" className="btn-toolbar btn-toolbar--danger" onClick={() => setPendingDelete(selected)}>
                  {t.jobs.deleteSelected} ({selected.length})
                </button>
              </div>
            </>
          )}
          <span className="job-toolbar-divider" />
          <div className="job-toolbar-group">
            <button type="button" className="btn-toolbar" disabled={!anyActive} onClick={() => void batchPause(activeIds)}>
              {t.jobs.pauseAll}
            </button>
            <button type="button" className="btn-toolbar" disabled={!anyActive} onClick={() => void resumeAll()}>
              {t.jobs.resumeAll}
            </button>
            <button
              type="button"
              className="btn-toolbar btn-toolbar--danger"
              disabled={!anyActive}
              onClick={() => setPendingTerminate(activeIds)}
            >
              {t.jobs.terminateAll}
            </button>
          </div>
        </div>
      )}

      {!hasEntries ? (
        <div className="empty-state" data-testid="jobs-empty">
          <FolderIcon />
          <h3>{t.jobs.noJobs}</h3>
          <p>{t.jobs.noJobsHint}</p>
        </div>
      ) : (
        <div data-testid="job-list">
          {orderedCards.map((card) => (
            <LiveJobCard
              key={card.jobId}
              card={card}
              selected={selection.has(card.jobId)}
              expanded={expanded === card.jobId}
              onToggleSelect={() => toggleSelect(card.jobId)}
              onToggleExpand={() => toggleExpand(card.jobId)}
              onPause={() => void pause(card.jobId)}
              onResume={() => void resume(card.jobId)}
              onTerminate={() => setPendingTerminate(card.jobId)}
              onRecover={() => void recover(card.jobId)}
              row={rows.find((r) => r.id === card.jobId)}
              onRerun={() => void rerun(card.jobId)}
              onSaveAsPreset={() => setPresetNameFor(card.jobId)}
              onDelete={() => setPendingDelete(card.jobId)}
            />
          ))}
          {historyRows.map((job) => (
            <HistoryRow
              key={job.id}
              job={job}
              selected={selection.has(job.id)}
              expanded={expanded === job.id}
              onToggleSelect={() => toggleSelect(job.id)}
              onToggleExpand={() => toggleExpand(job.id)}
              onRecover={() => void recover(job.id)}
              onRerun={() => void rerun(job.id)}
              onSaveAsPreset={() => setPresetNameFor(job.id)}
              onDelete={() => setPendingDelete(job.id)}
            />
          ))}
        </div>
      )}

      {pendingTerminate !== null && (
        <ConfirmDialog
          title={t.jobs.confirmTerminate}
          message={Array.isArray(pendingTerminate) ? t.jobs.confirmTerminateBatchMsg : t.jobs.confirmTerminateMsg}
          cancelLabel={t.common.cancel}
          confirmLabel={t.jobs.terminateBtn}
          confirmClass="btn-confirm-terminate"
          onCancel={() => setPendingTerminate(null)}
          onConfirm={() => void confirmTerminate()}
        />
      )}
      {pendingDelete !== null && (
        <ConfirmDialog
          title={t.jobs.confirmDelete}
          message={Array.isArray(pendingDelete) ? t.jobs.confirmDeleteBatchMsg : t.jobs.confirmDeleteMsg}
          cancelLabel={t.common.cancel}
          confirmLabel={t.jobs.deleteBtn}
          confirmClass="btn-confirm-delete"
          onCancel={() => setPendingDelete(null)}
          onConfirm={() => void confirmDelete()}
        />
      )}
      {presetNameFor !== null && (
        <PresetNameDialog
          initialName={rowName(presetNameFor)}
          onCancel={() => setPresetNameFor(null)}
          onSave={(name) => void saveAsPreset(presetNameFor, name)}
        />
      )}
      {released && (
        <SourceReleasedModal key={released.opening} volume={released.volume} onDismiss={() => setReleased(null)} />
      )}
      {toast !== null && (
        <div className="toast-notification" role="status" data-testid="jobs-toast">
          {toast}
        </div>
      )}
    </div>
  );
}
