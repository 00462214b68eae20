// The jobs view, home of the interface and mounted for the whole life of the
// page: live cards of the running and recently finished offloads, history rows
// of the job database, the new-offload start flow, and the batch toolbar.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invokeCommand, isInShell, setActiveJobCount, subscribeEvent } from '../bridge';
import type {
  CommandResult,
  ConflictResolution,
  FileConflict,
  JobInfo,
  SourceSizeInfo,
  SpaceIssue,
  StartOffloadRequest,
} from '../bridge/types';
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
  applyOffloadEvent,
  asOffloadEnvelope,
  cardsInOrder,
  eventSignals,
  newJobCard,
  registerStartedJob,
  type JobCards,
  type JobCardState,
} from './cards';
import { ConfirmDialog } from './ConfirmDialog';
import { ConflictsDialog } from './ConflictsDialog';
import { HistoryRow } from './HistoryRow';
import { FolderIcon } from './icons';
import { LiveJobCard } from './LiveJobCard';
import { NewOffloadDialog } from './NewOffloadDialog';
import { preflightPairs } from './offloadSetup';
import { SourceReleasedModal } from './SourceReleasedModal';
import { SpaceCheckDialog } from './SpaceCheckDialog';
import { isActivePhase, isTerminalPhase } from './status';

export const LIST_POLL_MS = 3000;
export const TOAST_MS = 2500;
const NOTIFICATION_TITLE = 'Korvel';

type Answer<T> = CommandResult<T> | null | undefined;

function dataOf<T>(answer: Answer<T>): T | null {
  return answer && answer.success === true && answer.data !== null && answer.data !== undefined ? answer.data : null;
}

function errorOf(answer: Answer<unknown>): string {
  return answer && typeof answer.error === 'string' ? answer.error : '';
}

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
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [dialogKey, setDialogKey] = useState<number | null>(null);
  const [initialSource, setInitialSource] = useState('');
  const [expanded, setExpanded] = useState<string | null>(null);
  const [selection, setSelection] = useState<ReadonlySet<string>>(() => new Set());
  const [pendingTerminate, setPendingTerminate] = useState<Target | null>(null);
  const [pendingDelete, setPendingDelete] = useState<Target | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  const [spaceIssues, setSpaceIssues] = useState<SpaceIssue[] | null>(null);
  const [conflicts, setConflicts] = useState<FileConflict[] | null>(null);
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
  const pendingRequest = useRef<StartOffloadRequest | null>(null);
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
    return subscribeEvent('offload-event', (payload) => {
      const envelope = asOffloadEnvelope(payload);
      if (!envelope) return;
      const now = Date.now();
      const dict = tRef.current;
      setCards((prev) => applyOffloadEvent(prev, envelope.jobId, envelope.event, now, dict));
      const signals = eventSignals(envelope.event, dict);
      if (signals.sound) void playSound(signals.sound, soundRef.current);
      if (signals.notification) {
        void notifyDesktop(signals.notification.kind, NOTIFICATION_TITLE, signals.notification.body, notifyRef.current);
      }
      if (signals.releasedVolume !== null) openReleased(signals.releasedVolume);
      if (signals.reloadList) void loadJobs();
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

  const submit = async (request: StartOffloadRequest) => {
    setBusy(true);
    try {
      const answer = await invokeCommand<Answer<string>>('start_offload', { request });
      const jobId = dataOf(answer);
      if (typeof jobId === 'string' && jobId !== '') {
        setCards((prev) => registerStartedJob(prev, jobId, request.name, Date.now()));
      } else {
        setError(errorOf(answer) || 'Failed to start offload');
      }
    } catch (reason) {
      setError(errorText(reason));
    }
    setBusy(false);
  };

  /** Step 4 onwards: files that already exist at a destination, then the start. */
  const checkConflictsThenSubmit = async (request: StartOffloadRequest) => {
    let found: FileConflict[] = [];
    try {
      const answer = await invokeCommand<Answer<FileConflict[]>>('detect_conflicts', {
        sourcePath: request.sourcePath,
        destPaths: request.destPaths,
      });
      const list = dataOf(answer);
      if (Array.isArray(list)) found = list;
    } catch (reason) {
      setError(errorText(reason));
      setBusy(false);
      return;
    }
    if (found.length > 0) {
      pendingRequest.current = request;
      setConflicts(found);
      setBusy(false);
      return;
    }
    await submit(request);
  };

  const startFlow = async (request: StartOffloadRequest) => {
    setDialogKey(null);
    setError(null);
    setBusy(true);
    try {
      const scan = await invokeCommand<Answer<SourceSizeInfo>>('scan_source_size', { sourcePath: request.sourcePath });
      const size = dataOf(scan);
      if (!size || typeof size.totalBytes !== 'number') {
        setError(errorOf(scan) || 'Failed to scan source');
        setBusy(false);
        return;
      }
      const space = await invokeCommand<Answer<SpaceIssue[]>>('preflight_check', {
        destinations: preflightPairs(request.destPaths, size.totalBytes),
      });
      if (!space || space.success !== true) {
        setError(errorOf(space) || 'Failed to check destination space');
        setBusy(false);
        return;
      }
      const issues = Array.isArray(space.data) ? space.data : [];
      if (issues.length > 0) {
        pendingRequest.current = request;
        setSpaceIssues(issues);
        setBusy(false);
        return;
      }
    } catch (reason) {
      setError(errorText(reason));
      setBusy(false);
      return;
    }
    await checkConflictsThenSubmit(request);
  };

  const proceedDespiteSpace = () => {
    setSpaceIssues(null);
    const request = pendingRequest.current;
    pendingRequest.current = null;
    if (!request) return;
    setBusy(true);
    void checkConflictsThenSubmit(request);
  };

  const dropSpaceCheck = () => {
    setSpaceIssues(null);
    pendingRequest.current = null;
  };

  const resolveConflicts = (resolutions: ConflictResolution[]) => {
    setConflicts(null);
    const request = pendingRequest.current;
    pendingRequest.current = null;
    if (request) void submit({ ...request, conflictResolutions: resolutions });
  };

  const cancelConflicts = () => {
    setConflicts(null);
    pendingRequest.current = null;
    setBusy(false);
  };

  // ------------------------------------------------------------------- actions

  const pause = async (jobId: string) => {
    const dict = tRef.current;
    setCards((prev) => updateCard(prev, jobId, (c) => ({ ...c, isPaused: true, phaseMessage: dict.jobs.phasePaused, currentSpeed: 0 })));
    try {
      await invokeCommand('pause_offload', { jobId });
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
        setCards((prev) => putCard(prev, newJobCard(jobId, rowName(jobId) || 'Resumed Offload', Date.now())));
        const fallback = await invokeCommand<Answer<string>>('resume_offload', { jobId });
        if (!fallback || fallback.success !== true) {
          setCards((prev) => dropCard(prev, jobId));
          setError(errorOf(fallback) || 'Resume failed');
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
    const card = cardsRef.current.get(jobId);
    if (card && isActivePhase(card.phase)) return;
    setCards((prev) => putCard(prev, newJobCard(jobId, rowName(jobId) || 'Resumed Offload', Date.now())));
    try {
      const answer = await invokeCommand<Answer<string>>('resume_offload', { jobId });
      if (!answer || answer.success !== true) {
        setCards((prev) => dropCard(prev, jobId));
        setError(errorOf(answer) || 'Recovery failed');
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
        const name = row ? `${row.name} (Re-run)` : 'Re-run';
        setCards((prev) => registerStartedJob(prev, newId, name, Date.now()));
        void loadJobs();
      } else {
        setError(errorOf(answer) || tRef.current.jobs.rerunFailed);
      }
    } catch (reason) {
      setError(errorText(reason));
    }
  };

  const saveAsPreset = async (jobId: string) => {
    const dict = tRef.current;
    const given = window.prompt(dict.jobs.saveAsPresetName, rowName(jobId));
    const presetName = given?.trim() ?? '';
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
          disabled={busy}
          onClick={() => openNewOffload()}
          data-testid="new-offload-button"
        >
          {busy ? t.jobs.starting : t.jobs.newOffload}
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
          onStart={(request) => void startFlow(request)}
          onCancel={() => {
            setDialogKey(null);
            setInitialSource('');
          }}
        />
      )}
      {spaceIssues && <SpaceCheckDialog issues={spaceIssues} onClose={dropSpaceCheck} onProceed={proceedDespiteSpace} />}
      {conflicts && <ConflictsDialog conflicts={conflicts} onResolve={resolveConflicts} onCancel={cancelConflicts} />}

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
              onSaveAsPreset={() => void saveAsPreset(job.id)}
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
