import { describe, expect, it } from 'vitest';
import { reachableViews, VIEWS, type ViewEntry } from '../../src/app/views';

describe('navigation', () => {
  it('lists the seven views in sidebar order', () => {
    expect(VIEWS.map((v) => v.id)).toEqual(['jobs', 'volumes', 'presets', 'reports', 'rushesLog', 'mhlVerify', 'settings']);
    expect(VIEWS.map((v) => v.label)).toEqual(VIEWS.map((v) => v.id));
  });

  it('offers only the views that exist, in table order', () => {
    const View = () => null;
    const table: ViewEntry[] = VIEWS.map((v) => ({ ...v, component: v.id === 'settings' || v.id === 'jobs' ? View : undefined }));
    expect(reachableViews(table).map((v) => v.id)).toEqual(['jobs', 'settings']);
  });
});
