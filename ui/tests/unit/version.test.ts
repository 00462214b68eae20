import { describe, expect, it } from 'vitest';
import type { UpdateCheckResult, VersionInfo } from '../../src/bridge/types';
import {
  asUpdateCheckResult,
  asVersionInfo,
  footerVersion,
  isWebAddress,
  preReleaseNoticeDue,
  showsFooterChannelBadge,
  updateToOffer,
} from '../../src/app/version';

function version(fullString: string, channel: VersionInfo['channel']): VersionInfo {
  return { version: '1.4.0', preRelease: null, buildMeta: null, channel, fullString, gitHash: null, buildTime: null };
}

function update(latestVersion: string, hasUpdate = true): UpdateCheckResult {
  return {
    hasUpdate,
    latestVersion,
    currentVersion: 'v1.4.0',
    releaseNotes: '',
    releaseUrl: 'https://korvel.app/',
    downloadUrl: null,
    publishedAt: '',
  };
}

describe('footer version', () => {
  it.each([
    [version('1.4.0-beta.11+abc', 'beta'), 'v1.4.0-beta.11'],
    [version('1.4.0+20260512.e8341c3', 'stable'), 'v1.4.0'],
    [version('1.4.0', 'stable'), 'v1.4.0'],
    [version('', 'stable'), 'v1.4.0'],
    [null, 'v—'],
  ])('%j shows %s', (v, expected) => {
    expect(footerVersion(v)).toBe(expected);
  });

  it.each([
    ['alpha', true, true],
    ['beta', true, true],
    ['rc', true, true],
    ['dev', false, true],
    ['stable', false, false],
  ] as const)('channel %s: badge %s, pre-release notice %s', (channel, badge, notice) => {
    const v = version('1.4.0', channel);
    expect(showsFooterChannelBadge(v)).toBe(badge);
    expect(preReleaseNoticeDue(v, true)).toBe(notice);
    expect(preReleaseNoticeDue(v, false)).toBe(false);
  });

  it('shows neither badge nor notice without a version', () => {
    expect(showsFooterChannelBadge(null)).toBe(false);
    expect(preReleaseNoticeDue(null, true)).toBe(false);
  });
});

describe('update offer', () => {
  it.each([
    [update('v1.5.0'), null, 'v1.5.0'],
    [update('v1.5.0'), 'v1.5.0', null],
    [update('v1.5.1'), 'v1.5.0', 'v1.5.1'],
    [update('v1.5.0', false), null, null],
    [null, null, null],
  ])('%j dismissed %s offers %s', (result, dismissed, expected) => {
    expect(updateToOffer(result, dismissed)?.latestVersion ?? null).toBe(expected);
  });
});

describe('answer checks', () => {
  it('accepts a version record and rejects other answers', () => {
    const good = { ...version('1.4.0-beta.11', 'beta'), gitHash: 'e8341c3' };
    expect(asVersionInfo(good)).toEqual(good);
    expect(asVersionInfo({ ...good, channel: 'nightly' })).toBeNull();
    expect(asVersionInfo({ success: true, data: good, error: null })).toBeNull();
    expect(asVersionInfo('1.4.0')).toBeNull();
    expect(asVersionInfo(null)).toBeNull();
    expect(asVersionInfo({ ...good, gitHash: 42 })?.gitHash).toBeNull();
  });

  it('accepts an update record and rejects other answers', () => {
    expect(asUpdateCheckResult(update('v1.5.0'))).toEqual(update('v1.5.0'));
    expect(asUpdateCheckResult({ hasUpdate: 'yes', latestVersion: 'v2' })).toBeNull();
    expect(asUpdateCheckResult(undefined)).toBeNull();
  });

  it.each([
    ['https://korvel.app/', true],
    ['http://example.com/release', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['', false],
    ['https://a b', false],
  ])('%s is a web address: %s', (address, expected) => {
    expect(isWebAddress(address)).toBe(expected);
  });
});
