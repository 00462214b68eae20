// The language provider: holds the chosen locale for the life of the page and
// hands the matching dictionary to every component below it.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { en, type Dictionary } from './en';
import { zh } from './zh';

export type Locale = 'en' | 'zh';
export type { Dictionary };

export const LOCALE_STORAGE_KEY = 'korvel-locale';
export const dictionaries: Readonly<Record<Locale, Dictionary>> = { en, zh };

/** A stored value counts only when it is exactly one of the two codes. */
export function parseStoredLocale(value: unknown): Locale | null {
  return value === 'en' || value === 'zh' ? value : null;
}

/** Any Chinese variant of the web view's preferred language selects Chinese. */
export function localeFromLanguage(language: string | null | undefined): Locale {
  return typeof language === 'string' && language.toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

/** The stored choice wins; otherwise the web view's preferred language decides. */
export function initialLocale(stored: unknown, language: string | null | undefined): Locale {
  return parseStoredLocale(stored) ?? localeFromLanguage(language);
}

/**
 * Replaces the first occurrence of each "{name}" with its value. Values are plain
 * text: callers that show the result put it into a text node, never into HTML.
 */
export function fillPlaceholders(text: string, values: Readonly<Record<string, string | number>>): string {
  // Positions are taken from the original text, so a value that itself looks
  // like a placeholder is never replaced in turn.
  const spots = Object.entries(values)
    .map(([name, value]) => ({ at: text.indexOf(`{${name}}`), length: name.length + 2, value: String(value) }))
    .filter((spot) => spot.at >= 0)
    .sort((a, b) => a.at - b.at);
  let out = '';
  let from = 0;
  for (const spot of spots) {
    out += text.slice(from, spot.at) + spot.value;
    from = spot.at + spot.length;
  }
  return out + text.slice(from);
}

function readStoredLocale(): string | null {
  try {
    return window.localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    return null; // storage refused: fall back to the preferred language
  }
}

function writeStoredLocale(locale: Locale): void {
  try {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, locale);
  } catch {
    // Not remembered; the choice still holds for this page.
  }
}

export interface I18nValue {
  locale: Locale;
  setLocale: (locale: Locale) => void;
  t: Dictionary;
}

const I18nContext = createContext<I18nValue | null>(null);

export function I18nProvider({ children }: { children: ReactNode }) {
  const [locale, setLocaleState] = useState<Locale>(() =>
    initialLocale(readStoredLocale(), typeof navigator !== 'undefined' ? navigator.language : undefined),
  );

  const setLocale = useCallback((next: Locale) => {
    const valid = parseStoredLocale(next);
    if (!valid) return;
    setLocaleState(valid);
    writeStoredLocale(valid);
  }, []);

  // The document language lets the web view pick Chinese glyph forms for Chinese text.
  useEffect(() => {
    document.documentElement.lang = locale === 'zh' ? 'zh-CN' : 'en';
  }, [locale]);

  const value = useMemo<I18nValue>(() => ({ locale, setLocale, t: dictionaries[locale] }), [locale, setLocale]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error('useI18n must be used within <I18nProvider>');
  return value;
}
