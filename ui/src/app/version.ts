// What the interface shell derives from the version record and the update check.
import type { UpdateCheckResult, VersionInfo } from '../bridge/types';

/** The footer's version text: "v" and the full version without build metadata. */
export function footerVersion(version: VersionInfo | null): string {
  if (!version) return 'v—';
  if (version.fullString) return `v${version.fullString.split('+')[0]}`;
  return `v${version.version}`;
}

/** The sidebar shows a channel badge for pre-release channels only (not for dev builds). */
export function showsFooterChannelBadge(version: VersionInfo | null): boolean {
  return version !== null && version.channel !== 'stable' && version.channel !== 'dev';
}

/** Every build that is not stable, dev builds included, warns once per session. */
export function preReleaseNoticeDue(version: VersionInfo | null, pending: boolean): boolean {
  return pending && version !== null && version.channel !== 'stable';
}

/** The update worth offering: a newer release that was not dismissed in this session. */
export function updateToOffer(
  result: UpdateCheckResult | null | undefined,
  dismissedVersion: string | null,
): UpdateCheckResult | null {
  if (!result || result.hasUpdate !== true) return null;
  return result.latestVersion !== dismissedVersion ? result : null;
}

const CHANNELS = ['dev', 'alpha', 'beta', 'rc', 'stable'] as const;

function optionalText(v: unknown): string | null {
  return typeof v === 'string' ? v : null;
}

/** Accepts the answer of `get_app_version` only when it has the record's shape. */
export function asVersionInfo(value: unknown): VersionInfo | null {
  if (value === null || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.version !== 'string' || typeof v.fullString !== 'string') return null;
  const channel = CHANNELS.find((c) => c === v.channel);
  if (!channel) return null;
  return {
    version: v.version,
    preRelease: optionalText(v.preRelease),
    buildMeta: optionalText(v.buildMeta),
    channel,
    fullString: v.fullString,
    gitHash: optionalText(v.gitHash),
    buildTime: optionalText(v.buildTime),
  };
}

/** Accepts the answer of `check_for_update` only when it has the fields the shell uses. */
export function asUpdateCheckResult(value: unknown): UpdateCheckResult | null {
  if (value === null || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.hasUpdate !== 'boolean' || typeof v.latestVersion !== 'string') return null;
  return {
    hasUpdate: v.hasUpdate,
    latestVersion: v.latestVersion,
    currentVersion: typeof v.currentVersion === 'string' ? v.currentVersion : '',
    releaseNotes: typeof v.releaseNotes === 'string' ? v.releaseNotes : '',
    releaseUrl: typeof v.releaseUrl === 'string' ? v.releaseUrl : '',
    downloadUrl: optionalText(v.downloadUrl),
    publishedAt: typeof v.publishedAt === 'string' ? v.publishedAt : '',
  };
}

/** Only web addresses are ever opened from the interface. */
export function isWebAddress(address: string): boolean {
  return /^https?:\/\/[^\s]+$/i.test(address);
}
