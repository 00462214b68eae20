// The start flow of a new offload, from the submitted dialog to the started
// job: the source's size, the destinations' free space (a shortfall opens the
// space dialog, from which the user may go on), the files that already exist
// at the destinations (the conflicts dialog asks what to do with each), and
// `start_offload`. Failures end the flow with a text for the error banner.
import { useRef, useState } from 'react';
import { errorText, invokeCommand } from '../bridge';
import { dataOf, errorOf, type Answer } from '../bridge/answer';
import type { ConflictResolution, FileConflict, SourceSizeInfo, SpaceIssue, StartOffloadRequest } from '../bridge/types';
import { useI18n } from '../i18n';
import { preflightPairs } from './offloadSetup';

export interface StartFlowHooks {
  /** A job was started under this id with this name. */
  onStarted: (jobId: string, name: string) => void;
  /** A step failed; the text goes into the error banner. */
  onError: (text: string) => void;
}

export interface StartFlow {
  busy: boolean;
  spaceIssues: SpaceIssue[] | null;
  conflicts: FileConflict[] | null;
  start: (request: StartOffloadRequest) => Promise<void>;
  proceedDespiteSpace: () => void;
  dropSpaceCheck: () => void;
  resolveConflicts: (resolutions: ConflictResolution[]) => void;
  cancelConflicts: () => void;
}

export function useStartFlow({ onStarted, onError }: StartFlowHooks): StartFlow {
  const { t } = useI18n();
  const tRef = useRef(t);
  tRef.current = t;
  const [busy, setBusy] = useState(false);
  const [spaceIssues, setSpaceIssues] = useState<SpaceIssue[] | null>(null);
  const [conflicts, setConflicts] = useState<FileConflict[] | null>(null);
  const pending = useRef<StartOffloadRequest | null>(null);

  const fail = (text: string) => {
    onError(text);
    setBusy(false);
  };

  const submit = async (request: StartOffloadRequest) => {
    setBusy(true);
    try {
      const answer = await invokeCommand<Answer<string>>('start_offload', { request });
      const jobId = dataOf(answer);
      if (typeof jobId === 'string' && jobId !== '') onStarted(jobId, request.name);
      else onError(errorOf(answer) || tRef.current.jobs.startFailed);
    } catch (reason) {
      onError(errorText(reason));
    }
    setBusy(false);
  };

  /** Files that already exist at a destination, then the start. */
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
      fail(errorText(reason));
      return;
    }
    if (found.length > 0) {
      pending.current = request;
      setConflicts(found);
      setBusy(false);
      return;
    }
    await submit(request);
  };

  const start = async (request: StartOffloadRequest) => {
    const dict = tRef.current;
    setBusy(true);
    try {
      const scan = await invokeCommand<Answer<SourceSizeInfo>>('scan_source_size', { sourcePath: request.sourcePath });
      const size = dataOf(scan);
      if (!size || typeof size.totalBytes !== 'number') {
        fail(errorOf(scan) || dict.jobs.scanFailed);
        return;
      }
      const space = await invokeCommand<Answer<SpaceIssue[]>>('preflight_check', {
        destinations: preflightPairs(request.destPaths, size.totalBytes),
      });
      if (!space || space.success !== true) {
        fail(errorOf(space) || dict.jobs.spaceCheckFailed);
        return;
      }
      const issues = Array.isArray(space.data) ? space.data : [];
      if (issues.length > 0) {
        pending.current = request;
        setSpaceIssues(issues);
        setBusy(false);
        return;
      }
    } catch (reason) {
      fail(errorText(reason));
      return;
    }
    await checkConflictsThenSubmit(request);
  };

  const takePending = () => {
    const request = pending.current;
    pending.current = null;
    return request;
  };

  return {
    busy,
    spaceIssues,
    conflicts,
    start,
    proceedDespiteSpace: () => {
      setSpaceIssues(null);
      const request = takePending();
      if (!request) return;
      setBusy(true);
      void checkConflictsThenSubmit(request);
    },
    dropSpaceCheck: () => {
      setSpaceIssues(null);
      takePending();
    },
    resolveConflicts: (resolutions) => {
      setConflicts(null);
      const request = takePending();
      if (request) void submit({ ...request, conflictResolutions: resolutions });
    },
    cancelConflicts: () => {
      setConflicts(null);
      takePending();
      setBusy(false);
    },
  };
}
