// The navigation table of the interface shell: the seven views in sidebar order.
// A view becomes reachable from the sidebar once its component is registered here.
import type { ComponentType } from 'react';
import type { Dictionary } from '../i18n';
import { JobsView } from '../jobs/JobsView';
import { MhlVerifyView } from '../mhl/MhlVerifyView';
import { PresetsView } from '../presets/PresetsView';
import { ReportsView } from '../reports/ReportsView';
import { RushesLogView } from '../rushes/RushesLogView';
import { SettingsView } from '../settings/SettingsView';
import { VolumesView } from '../volumes/VolumesView';
import {
  JobsIcon,
  MhlVerifyIcon,
  PresetsIcon,
  ReportsIcon,
  RushesLogIcon,
  SettingsIcon,
  VolumesIcon,
  type Icon,
} from './icons';

export type ViewId = 'jobs' | 'volumes' | 'presets' | 'reports' | 'rushesLog' | 'mhlVerify' | 'settings';

export interface ViewEntry {
  id: ViewId;
  /** Label key in the `nav` group of the dictionaries. */
  label: keyof Dictionary['nav'];
  icon: Icon;
  /** The view itself; absent until the view is built. */
  component?: ComponentType;
}

export const VIEWS: readonly ViewEntry[] = [
  { id: 'jobs', label: 'jobs', icon: JobsIcon, component: JobsView },
  { id: 'volumes', label: 'volumes', icon: VolumesIcon, component: VolumesView },
  { id: 'presets', label: 'presets', icon: PresetsIcon, component: PresetsView },
  { id: 'reports', label: 'reports', icon: ReportsIcon, component: ReportsView },
  { id: 'rushesLog', label: 'rushesLog', icon: RushesLogIcon, component: RushesLogView },
  { id: 'mhlVerify', label: 'mhlVerify', icon: MhlVerifyIcon, component: MhlVerifyView },
  { id: 'settings', label: 'settings', icon: SettingsIcon, component: SettingsView },
];

/** The entries the sidebar offers: those whose view exists, in table order. */
export function reachableViews(views: readonly ViewEntry[]): ViewEntry[] {
  return views.filter((v) => v.component !== undefined);
}
