// The drives mounted on the machine, refreshed every 5 s while the view is shown.
// A click on a card opens the drive in the file manager; "Copy From" starts a new
// offload from it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invokeCommand } from '../bridge';
import type { CommandResult, VolumeInfoResponse } from '../bridge/types';
import { formatBytes } from '../format';
import { useI18n } from '../i18n';
import { DeviceTypeIcon } from './DeviceTypeIcon';
import { requestQuickCopy, usageColor, usageWhole, VOLUME_POLL_MS, volumeCardClass, volumeTypeLine } from './volumes';

function DriveIcon() {
  return (
    <svg className="empty-icon-svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.4} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      <rect x="3" y="13" width="18" height="7" rx="2" />
      <path d="M5.5 13 8 5h8l2.5 8" />
      <path d="M7 16.5h.01M10 16.5h.01" />
    </svg>
  );
}

export function VolumesView() {
  const { t } = useI18n();
  const [volumes, setVolumes] = useState<VolumeInfoResponse[]>([]);
  const [scanning, setScanning] = useState(true);
  const live = useRef(true);

  const load = useCallback(async () => {
    try {
      const answer = await invokeCommand<CommandResult<VolumeInfoResponse[]> | null>('list_volumes');
      if (live.current && answer && answer.success === true && Array.isArray(answer.data)) setVolumes(answer.data);
    } catch (reason) {
      console.error('Failed to load volumes:', errorText(reason));
    }
    if (live.current) setScanning(false);
  }, []);

  useEffect(() => {
    live.current = true;
    void load();
    const timer = window.setInterval(() => void load(), VOLUME_POLL_MS);
    return () => {
      live.current = false;
      window.clearInterval(timer);
    };
  }, [load]);

  const reveal = (path: string) => {
    invokeCommand('reveal_in_finder', { path }).catch((reason: unknown) =>
      console.error('Failed to open in Finder:', errorText(reason)),
    );
  };

  return (
    <div data-testid="volumes-view">
      <div className="view-header">
        <h1>{t.volumes.title}</h1>
        <button type="button" className="btn-secondary" disabled={scanning} onClick={() => void load()} data-testid="volumes-refresh">
          {scanning ? t.volumes.scanning : t.volumes.refresh}
        </button>
      </div>

      {volumes.length === 0 ? (
        <div className="empty-state" data-testid="volumes-empty">
          <DriveIcon />
          <h3>{t.volumes.noVolumes}</h3>
          <p>{t.volumes.noVolumesHint}</p>
        </div>
      ) : (
        <div className="volumes-grid">
          {volumes.map((v) => {
            const measured = v.totalBytes > 0;
            return (
              <div
                key={v.id}
                className={volumeCardClass(v)}
                title={v.isMounted ? t.volumes.openInFinder : undefined}
                style={{ cursor: v.isMounted ? 'pointer' : 'default' }}
                onClick={v.isMounted ? () => reveal(v.mountPoint) : undefined}
                data-testid="volume-card"
                data-mount={v.mountPoint}
              >
                <div className="volume-header">
                  <div className="volume-icon">
                    <DeviceTypeIcon deviceType={v.deviceType} />
                  </div>
                  <div className="volume-header-text">
                    <div className="volume-name" title={v.name}>
                      {v.name}
                    </div>
                    <div className="volume-type" data-testid="volume-type">
                      {volumeTypeLine(v, t.volumes.unmounted)}
                    </div>
                  </div>
                </div>
                <div className="volume-mount" title={v.mountPoint}>
                  {v.mountPoint}
                </div>
                <div className="volume-space" data-testid="volume-space">
                  {measured ? (
                    <span>
                      <span className="space-free">{formatBytes(v.availableBytes)}</span> {t.common.free} / {formatBytes(v.totalBytes)}
                    </span>
                  ) : (
                    <span>{v.deviceType === 'Network' ? t.volumes.networkStorage : t.volumes.unknownCapacity}</span>
                  )}
                </div>
                {measured ? (
                  <>
                    <div className="volume-bar">
                      <div
                        className="usage-bar"
                        style={{ width: `${Math.min(100, Math.max(0, v.usagePercent))}%`, background: usageColor(v) }}
                        data-testid="usage-bar"
                      />
                    </div>
                    <div className="volume-percent" style={{ display: 'flex', alignItems: 'center', gap: 6 }} data-testid="volume-percent">
                      <span>
                        {usageWhole(v.usagePercent)}% {t.common.used}
                      </span>
                      {v.isCritical ? (
                        <span className="warning-badge">{t.volumes.critical}</span>
                      ) : v.isLow ? (
                        <span className="warning-badge low">{t.volumes.low}</span>
                      ) : null}
                    </div>
                  </>
                ) : (
                  <div className="volume-percent" style={v.deviceType === 'Network' ? { color: '#888' } : undefined} data-testid="volume-percent">
                    {v.deviceType === 'Network' ? t.volumes.networkNoLimit : '—'}
                  </div>
                )}
                {v.isMounted && (
                  <button
                    type="button"
                    className="btn-quick-copy"
                    title={t.volumes.quickCopy}
                    onClick={(e) => {
                      e.stopPropagation();
                      requestQuickCopy(v.mountPoint);
                    }}
                    data-testid="volume-quick-copy"
                  >
                    {t.volumes.quickCopy}
                  </button>
                )}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
