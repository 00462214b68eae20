// The notice that the source card may be ejected. It closes by itself 15 s after
// it opened, whatever redraws meanwhile; a further release only changes the name.
import { useEffect, useId, useRef, type MouseEvent } from 'react';
import { fillPlaceholders, useI18n } from '../i18n';

export const SOURCE_RELEASED_AUTO_CLOSE_MS = 15000;

interface SourceReleasedModalProps {
  volume: string;
  onDismiss: () => void;
}

export function SourceReleasedModal({ volume, onDismiss }: SourceReleasedModalProps) {
  const { t } = useI18n();
  const titleId = useId();
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;

  // Started once per opening: the timer never restarts on a redraw.
  useEffect(() => {
    const timer = window.setTimeout(() => dismiss.current(), SOURCE_RELEASED_AUTO_CLOSE_MS);
    return () => window.clearTimeout(timer);
  }, []);

  const onOverlay = (e: MouseEvent<HTMLDivElement>) => {
    if (e.target === e.currentTarget) onDismiss();
  };
  return (
    <div className="source-released-modal-overlay" onClick={onOverlay}>
      <div className="source-released-modal" role="dialog" aria-modal="true" aria-labelledby={titleId} data-testid="source-released-modal">
        <div className="source-released-modal-icon" aria-hidden="true">
          ⏏
        </div>
        <h3 id={titleId}>{t.jobs.sourceReleasedTitle}</h3>
        <p>{fillPlaceholders(t.jobs.sourceReleasedBody, { volume })}</p>
        <button type="button" className="btn-primary" onClick={onDismiss}>
          {t.jobs.sourceReleasedDismiss}
        </button>
      </div>
    </div>
  );
}
