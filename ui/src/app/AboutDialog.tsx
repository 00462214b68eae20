// The About box: the running build's version record and the platform text.
import type { VersionInfo } from '../bridge/types';
import { useI18n } from '../i18n';
import { ChannelBadge } from './ChannelBadge';
import { Dialog } from './Dialog';

function platformText(): string {
  const nav = navigator as Navigator & { userAgentData?: { platform?: string } };
  return nav.platform || nav.userAgentData?.platform || nav.userAgent;
}

export function AboutDialog({ version, onClose }: { version: VersionInfo; onClose: () => void }) {
  const { t } = useI18n();
  return (
    <Dialog
      title={t.about.title}
      size="sm"
      onBackdrop={onClose}
      testId="about-dialog"
      footer={
        <button type="button" className="btn-primary" onClick={onClose}>
          {t.about.close}
        </button>
      }
    >
      <table className="about-table">
        <tbody>
          <tr>
            <td className="about-label">{t.about.version}</td>
            <td className="about-value">
              <code>{version.fullString}</code>
            </td>
          </tr>
          <tr>
            <td className="about-label">{t.about.channel}</td>
            <td className="about-value">
              <ChannelBadge channel={version.channel} />
            </td>
          </tr>
          {version.gitHash && (
            <tr>
              <td className="about-label">{t.about.gitHash}</td>
              <td className="about-value">
                <code>{version.gitHash}</code>
              </td>
            </tr>
          )}
          {version.buildTime && (
            <tr>
              <td className="about-label">{t.about.buildTime}</td>
              <td className="about-value">
                <code>{version.buildTime}</code>
              </td>
            </tr>
          )}
          <tr>
            <td className="about-label">{t.about.system}</td>
            <td className="about-value">{platformText()}</td>
          </tr>
        </tbody>
      </table>
    </Dialog>
  );
}
