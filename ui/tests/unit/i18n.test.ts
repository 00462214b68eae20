import { describe, expect, it } from 'vitest';
import { dictionaries, fillPlaceholders, initialLocale, localeFromLanguage, parseStoredLocale } from '../../src/i18n';

const { en, zh } = dictionaries;

type Flat = Map<string, string>;

function flatten(dict: object): Flat {
  const out: Flat = new Map();
  for (const [group, keys] of Object.entries(dict)) {
    for (const [key, text] of Object.entries(keys as Record<string, string>)) out.set(`${group}.${key}`, text);
  }
  return out;
}

const ADDED_KEYS = [
  'jobs.startFailed', 'jobs.scanFailed', 'jobs.spaceCheckFailed', 'jobs.resumeFailed', 'jobs.recoveryFailed',
  'presets.saveFailed', 'presets.deleteFailed', 'reports.exportFailed',
  'settings.saveFailed', 'settings.clearLogsFailed', 'settings.testing', 'settings.testFailed', 'settings.exportFailed',
  'settings.deviceNetworkName', 'settings.cloudProviderWebdav', 'settings.cloudProviderS3', 'settings.secretStored',
  'rushesLog.loadFailed', 'rushesLog.exportFailed', 'rushesLog.copyFailed', 'rushesLog.copyTooltip',
  'mhlVerify.verifyFailed',
  'settings.secretClear', 'settings.oneRecipientOnly', 'presets.moveAside', 'presets.loadFailed', 'presets.moveAsideFailed',
  'common.copies', 'reports.totalCopies', 'reports.colCopies', 'reports.totalDataCopies',
  'mhlVerify.notInHistory',
  'jobs.copiesFailed', 'jobs.destSealed', 'jobs.destPending',
];

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
const markup = (text: string) => [...text.matchAll(/<\/?\w+>/g)].map((m) => m[0]);

describe('dictionaries', () => {
  const flatEn = flatten(en);
  const flatZh = flatten(zh);

  it('hold the same groups and keys in the same order', () => {
    expect(Object.keys(zh)).toEqual(Object.keys(en));
    for (const group of Object.keys(en) as (keyof typeof en)[]) {
      expect(Object.keys(zh[group]), group).toEqual(Object.keys(en[group]));
    }
    expect(Object.keys(en)).toHaveLength(14);
    // The 476 texts of the interface, and the fallback texts that views once
    // built by hand in English only.
    for (const key of ADDED_KEYS) expect(flatEn.has(key), key).toBe(true);
    expect(flatEn.size).toBe(476 + ADDED_KEYS.length);
    expect([...flatZh.keys()]).toEqual([...flatEn.keys()]);
  });

  it('keep the same placeholders and markup in both languages', () => {
    for (const [key, text] of flatEn) {
      const other = flatZh.get(key)!;
      expect(placeholders(other), key).toEqual(placeholders(text));
      expect(markup(other), key).toEqual(markup(text));
    }
  });

  it('carry placeholders only in the five composed texts', () => {
    const withPlaceholders = [...flatEn].filter(([, text]) => placeholders(text).length > 0).map(([key]) => key);
    expect(withPlaceholders.sort()).toEqual(
      ['jobs.cascadeInfo', 'jobs.conflictCount', 'jobs.sourceReleasedBody', 'update.message'].sort(),
    );
    expect(placeholders(en.jobs.cascadeInfo)).toEqual(['count', 'dest']);
    expect(placeholders(en.update.message)).toEqual(['current', 'latest']);
  });

  it('have no empty text', () => {
    for (const [key, text] of [...flatEn, ...flatZh]) expect(text.trim(), key).not.toBe('');
  });

  it('use Linux wording for the quit key and the file manager', () => {
    for (const [key, text] of [...flatEn, ...flatZh]) {
      expect(text, key).not.toMatch(/⌘|Finder|macOS|Cmd\+/);
    }
    expect(en.app.quitHoldHint).toContain('Ctrl+Q');
    expect(zh.app.quitHoldHint).toContain('Ctrl+Q');
    expect(en.volumes.openInFinder).toContain('file manager');
  });

  it('keep the quoted Chinese texts', () => {
    expect(zh.app.subtitle).toBe('素材转场');
    expect(zh.nav.volumes).toBe('卷宗');
    expect(zh.jobs.statusCompletedWithErrors).toBe('已完成（有错误）');
    expect(zh.jobs.filesCopiedIn).toBe('个文件已拷贝，耗时');
    expect(zh.app.title).toBe(en.app.title);
  });
});

describe('locale choice', () => {
  it.each([
    [null, 'zh-CN', 'zh'],
    [null, 'zh-TW', 'zh'],
    [null, 'ZH', 'zh'],
    [null, 'en-GB', 'en'],
    [null, 'fr-FR', 'en'],
    [null, undefined, 'en'],
    ['zh', 'en-US', 'zh'],
    ['en', 'zh-CN', 'en'],
    ['de', 'zh-CN', 'zh'],
    ['de', 'en-US', 'en'],
    ['ZH', 'en-US', 'en'],
  ])('stored %s with language %s gives %s', (stored, language, expected) => {
    expect(initialLocale(stored, language)).toBe(expected);
  });

  it('accepts only the two codes as stored values', () => {
    expect(parseStoredLocale('en')).toBe('en');
    expect(parseStoredLocale('zh')).toBe('zh');
    expect(parseStoredLocale(' zh')).toBeNull();
    expect(parseStoredLocale(1)).toBeNull();
    expect(localeFromLanguage('zh-Hant-HK')).toBe('zh');
  });
});

describe('fillPlaceholders', () => {
  it('puts the count into both languages after their word order', () => {
    expect(fillPlaceholders(en.jobs.conflictCount, { count: 3 })).toBe('3 conflicts found');
    expect(fillPlaceholders(zh.jobs.conflictCount, { count: 3 })).toBe('发现 3 个冲突');
  });

  it('replaces the first occurrence of each placeholder only', () => {
    expect(fillPlaceholders('{a} and {a}, {b}', { a: 'x', b: 2 })).toBe('x and {a}, 2');
  });

  it('keeps values as plain text, even when they look like placeholders or markup', () => {
    expect(fillPlaceholders(en.update.message, { latest: '{current}', current: '<b>1</b>' })).toBe(
      'Korvel {current} is available. Current version: <b>1</b>.',
    );
  });
});
