// The interface shell: sidebar with navigation, feedback links, update button and
// version footer; the main area with the views; and the application-wide dialogs.
import { useCallback, useEffect, useState } from 'react';
import {
  errorText,
  invokeCommand,
  isInShell,
  openUrl,
  previewMode,
  subscribeActiveJobCount,
  subscribeEvent,
} from '../bridge';
import type { UpdateCheckResult, VersionInfo } from '../bridge/types';
import { useI18n } from '../i18n';
import { FEEDBACK_URL, PRODUCT_URL } from '../links';
import { AboutDialog } from './AboutDialog';
import { BetaNotice } from './BetaNotice';
import { ChannelBadge } from './ChannelBadge';
import { BrandIcon, DownloadIcon, FeedbackIcon, GlobeIcon } from './icons';
import { QuitHintToast } from './QuitHintToast';
import { BETA_DISMISSED_KEY, readSession, UPDATE_DISMISSED_KEY, writeSession } from './storage';
import { forcedRenderError, RenderErrorProbe } from './testHooks';
import { UpdateDialog } from './UpdateDialog';
import {
  asUpdateCheckResult,
  asVersionInfo,
  footerVersion,
  isWebAddress,
  preReleaseNoticeDue,
  showsFooterChannelBadge,
  updateToOffer,
} from './version';
import { reachableViews, VIEWS, type ViewId } from './views';

const ACTIVE_ICON_COLOR = '#60a5fa';

/** Opens a web page in the user's browser; outside the shell, or when that fails, in a new tab. */
function openInBrowser(address: string, failureLabel: string): void {
  if (!isWebAddress(address)) {
    console.error(failureLabel, `not a web address: ${address}`);
    return;
  }
  const inTab = () => window.open(address, '_blank', 'noopener,noreferrer');
  if (!isInShell()) {
    inTab();
    return;
  }
  openUrl(address).catch((reason: unknown) => {
    console.error(failureLabel, errorText(reason));
    inTab();
  });
}

/** Shown in the jobs view's place until the jobs view is built. */
function EmptyMain() {
  return (
    <div className="empty-state" aria-hidden="true" style={{ minHeight: 'calc(100vh - 160px)' }}>
      <BrandIcon size={44} color="#27272a" />
    </div>
  );
}

export function App() {
  const { t } = useI18n();
  const [view, setView] = useState<ViewId>('jobs');
  const [version, setVersion] = useState<VersionInfo | null>(null);
  const [quitHintShown, setQuitHintShown] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [betaPending, setBetaPending] = useState(() => readSession(BETA_DISMISSED_KEY) !== '1');
  const [update, setUpdate] = useState<UpdateCheckResult | null>(null);
  const [updateDialogOpen, setUpdateDialogOpen] = useState(false);
  const [activeJobCount, setActiveJobCount] = useState(0);

  useEffect(() => subscribeActiveJobCount(setActiveJobCount), []);

  useEffect(() => {
    const onQuickCopy = () => setView('jobs');
    window.addEventListener('korvel-quick-copy', onQuickCopy);
    return () => window.removeEventListener('korvel-quick-copy', onQuickCopy);
  }, []);

  useEffect(() => {
    let live = true;
    invokeCommand('get_app_version').then(
      (answer) => {
        const record = asVersionInfo(answer);
        if (!record) console.error('Failed to get app version: unexpected answer');
        if (live) setVersion(record);
      },
      (reason: unknown) => console.error('Failed to get app version:', errorText(reason)),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (!isInShell()) return;
    const releases = [
      subscribeEvent('show-about', () => setAboutOpen(true)),
      subscribeEvent('quit-hint-show', () => setQuitHintShown(true)),
      subscribeEvent('quit-hint-hide', () => setQuitHintShown(false)),
    ];
    return () => releases.forEach((release) => release());
  }, []);

  useEffect(() => {
    let live = true;
    const dismissed = readSession(UPDATE_DISMISSED_KEY);
    invokeCommand('check_for_update').then(
      (answer) => {
        const offer = updateToOffer(asUpdateCheckResult(answer), dismissed);
        if (live && offer) {
          setUpdate(offer);
          setUpdateDialogOpen(true);
        }
      },
      (reason: unknown) => console.warn('Update check skipped:', errorText(reason)),
    );
    return () => {
      live = false;
    };
  }, []);

  const downloadUpdate = useCallback(() => {
    if (update) openInBrowser(update.releaseUrl, 'Failed to open release page:');
  }, [update]);

  const dismissUpdate = useCallback(() => {
    if (update) writeSession(UPDATE_DISMISSED_KEY, update.latestVersion);
    setUpdateDialogOpen(false);
    setUpdate(null);
  }, [update]);

  const acknowledgeBeta = useCallback(() => {
    writeSession(BETA_DISMISSED_KEY, '1');
    setBetaPending(false);
  }, []);

  const navigation = reachableViews(VIEWS);
  const JobsView = VIEWS.find((v) => v.id === 'jobs')?.component ?? EmptyMain;
  const CurrentView = view === 'jobs' ? null : VIEWS.find((v) => v.id === view)?.component;

  return (
    <div className="app">
      {forcedRenderError && <RenderErrorProbe />}
      <aside className="sidebar">
        <div className="sidebar-header">
          <div className="brand">
            <div className="brand-icon">
              <BrandIcon size={22} color={ACTIVE_ICON_COLOR} />
            </div>
            <div className="brand-text">
              <div className="app-title">{t.app.title}</div>
              <div className="brand-subtitle">{t.app.subtitle}</div>
            </div>
          </div>
        </div>

        <nav className="nav-list" aria-label={t.app.title}>
          {navigation.map(({ id, label, icon: Icon }) => {
            const active = id === view;
            return (
              <button
                key={id}
                type="button"
                className={active ? 'nav-item active' : 'nav-item'}
                aria-current={active ? 'page' : undefined}
                onClick={() => setView(id)}
              >
                <span className="nav-icon">
                  <Icon size={18} color={active ? ACTIVE_ICON_COLOR : 'currentColor'} />
                </span>
                <span>{t.nav[label]}</span>
              </button>
            );
          })}
        </nav>

        <div className="sidebar-feedback">
          <button type="button" className="website-btn" onClick={() => openInBrowser(PRODUCT_URL, 'Failed to open website URL:')}>
            <GlobeIcon size={14} />
            <span>{t.nav.website}</span>
          </button>
          <button type="button" className="feedback-btn" onClick={() => openInBrowser(FEEDBACK_URL, 'Failed to open feedback URL:')}>
            <FeedbackIcon size={14} />
            <span>{t.nav.feedback}</span>
          </button>
        </div>

        {update && (
          <div className="sidebar-update">
            <button type="button" className="update-available-btn" title={t.update.download} onClick={downloadUpdate}>
              <span className="update-icon">
                <DownloadIcon size={14} />
              </span>
              <span className="update-label">
                {t.update.newVersion} {update.latestVersion}
              </span>
              <span
                className="update-dismiss"
                role="button"
                tabIndex={0}
                title={t.update.dismiss}
                aria-label={t.update.dismiss}
                onClick={(e) => {
                  e.stopPropagation();
                  dismissUpdate();
                }}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' || e.key === ' ') {
                    e.preventDefault();
                    e.stopPropagation();
                    dismissUpdate();
                  }
                }}
              >
                ×
              </span>
            </button>
          </div>
        )}

        <div className="sidebar-footer">
          {previewMode && <span className="demo-badge">{t.app.demo}</span>}
          {version && showsFooterChannelBadge(version) && <ChannelBadge channel={version.channel} />}
          <button
            type="button"
            className="version"
            title={version?.fullString || undefined}
            onClick={() => setAboutOpen(true)}
          >
            {footerVersion(version)}
          </button>
        </div>
      </aside>

      <main className="main-content">
        {previewMode && (
          <div className="demo-banner" role="note">
            {t.app.demoBanner}
          </div>
        )}
        <div hidden={view !== 'jobs'}>
          <JobsView />
        </div>
        {CurrentView && <CurrentView key={view} />}
      </main>

      {update && updateDialogOpen && (
        <UpdateDialog
          update={update}
          onClose={() => setUpdateDialogOpen(false)}
          onDismiss={dismissUpdate}
          onDownload={downloadUpdate}
        />
      )}
      {version && preReleaseNoticeDue(version, betaPending) && <BetaNotice onUnderstood={acknowledgeBeta} />}
      {version && aboutOpen && <AboutDialog version={version} onClose={() => setAboutOpen(false)} />}
      {quitHintShown && <QuitHintToast activeJobs={activeJobCount} />}
    </div>
  );
}
