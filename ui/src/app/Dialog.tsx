// The shared dialog frame: a backdrop over the whole window and a box with a
// header, a scrolling body and a footer of buttons.
import { useId, type MouseEvent, type ReactNode } from 'react';
import { useI18n } from '../i18n';

interface DialogProps {
  title: ReactNode;
  /** Called by the header's close button; no button when absent. */
  onClose?: () => void;
  /** Called by a click on the backdrop itself; nothing happens when absent. */
  onBackdrop?: () => void;
  size?: 'sm' | 'wide';
  footer?: ReactNode;
  children: ReactNode;
  testId?: string;
}

export function Dialog({ title, onClose, onBackdrop, size, footer, children, testId }: DialogProps) {
  const { t } = useI18n();
  const titleId = useId();
  const onOverlayClick = (e: MouseEvent<HTMLDivElement>) => {
    if (e.target === e.currentTarget) onBackdrop?.();
  };
  const sizeClass = size === 'sm' ? ' dialog--sm' : size === 'wide' ? ' dialog--wide' : '';
  return (
    <div className="dialog-overlay" onClick={onOverlayClick}>
      <div className={`dialog${sizeClass}`} role="dialog" aria-modal="true" aria-labelledby={titleId} data-testid={testId}>
        <div className="dialog-header">
          <h3 id={titleId}>{title}</h3>
          {onClose && (
            <button type="button" className="dialog-close" onClick={onClose} aria-label={t.common.close}>
              ×
            </button>
          )}
        </div>
        <div className="dialog-body">{children}</div>
        {footer && <div className="dialog-footer">{footer}</div>}
      </div>
    </div>
  );
}
