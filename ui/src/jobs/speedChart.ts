// Geometry of a live card's speed chart: the timeline is split into runs of one
// phase each, every run smoothed on its own and drawn in its phase's colour on a
// 400 x 70 drawing that the card stretches to its width.
import type { SpeedSample } from './cards';

export const CHART_WIDTH = 400;
export const CHART_HEIGHT = 70;
const MARGIN = 4;
const PLOT_HEIGHT = 62;
const BASE_Y = MARGIN + PLOT_HEIGHT;
const SMOOTHING_WINDOW = 5;

export interface ChartPoint {
  x: number;
  y: number;
}

export interface ChartRun {
  phase: string;
  /** Index of the run's first sample in the whole timeline. */
  start: number;
  /** The run's samples after smoothing, one per sample (two equal ones for a single sample). */
  values: number[];
  points: ChartPoint[];
  /** Area from the base line through the points and back to the base line. */
  areaPath: string;
  linePath: string;
}

export interface ChartModel {
  runs: ChartRun[];
  /** Phases present, in the order of their first appearance. */
  phases: string[];
  /** The largest smoothed value, at least 1. */
  scale: number;
}

/** Centred moving average over a window of five, clipped at the run's ends. */
export function smooth(values: readonly number[]): number[] {
  const half = Math.floor(SMOOTHING_WINDOW / 2);
  return values.map((_, i) => {
    const from = Math.max(0, i - half);
    const to = Math.min(values.length - 1, i + half);
    let sum = 0;
    for (let j = from; j <= to; j += 1) sum += values[j];
    return sum / (to - from + 1);
  });
}

const fmt = (n: number) => String(Math.round(n * 100) / 100);

export function speedChartModel(timeline: readonly SpeedSample[]): ChartModel {
  const n = timeline.length;
  const step = (CHART_WIDTH - 2 * MARGIN) / Math.max(n - 1, 1);
  const raw: { phase: string; start: number; values: number[] }[] = [];
  timeline.forEach((sample, i) => {
    const last = raw[raw.length - 1];
    if (last && last.phase === sample.phase) last.values.push(sample.speed);
    else raw.push({ phase: sample.phase, start: i, values: [sample.speed] });
  });
  const smoothed = raw.map((r) => ({ ...r, values: smooth(r.values) }));
  const scale = Math.max(1, ...smoothed.flatMap((r) => r.values));
  const y = (v: number) => MARGIN + PLOT_HEIGHT - (v / scale) * PLOT_HEIGHT;
  const runs = smoothed.map((r) => {
    let points = r.values.map((v, k) => ({ x: MARGIN + (r.start + k) * step, y: y(v) }));
    let values = r.values;
    if (points.length === 1) {
      points = [points[0], { ...points[0] }];
      values = [values[0], values[0]];
    }
    const line = points.map((p, k) => `${k === 0 ? 'M' : 'L'}${fmt(p.x)},${fmt(p.y)}`).join(' ');
    const first = points[0];
    const last = points[points.length - 1];
    const area = `M${fmt(first.x)},${BASE_Y} ${points.map((p) => `L${fmt(p.x)},${fmt(p.y)}`).join(' ')} L${fmt(last.x)},${BASE_Y} Z`;
    return { phase: r.phase, start: r.start, values, points, areaPath: area, linePath: line };
  });
  const phases: string[] = [];
  for (const r of raw) if (!phases.includes(r.phase)) phases.push(r.phase);
  return { runs, phases, scale };
}
