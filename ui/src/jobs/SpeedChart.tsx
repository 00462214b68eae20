// The speed chart of an expanded live card: one coloured run per phase, the
// current phase drawn strongest, with a legend and the current speed.
import { useId } from 'react';
import { formatSpeed } from '../format';
import { useI18n } from '../i18n';
import type { SpeedSample } from './cards';
import { CHART_HEIGHT, CHART_WIDTH, speedChartModel } from './speedChart';
import { phaseInfo } from './status';

interface SpeedChartProps {
  timeline: readonly SpeedSample[];
  currentPhase: string;
  currentSpeed: number;
}

export function SpeedChart({ timeline, currentPhase, currentSpeed }: SpeedChartProps) {
  const { t } = useI18n();
  const idBase = `speed-${useId().replace(/[^a-zA-Z0-9_-]/g, '')}`;
  const model = speedChartModel(timeline);
  const lastRun = model.runs[model.runs.length - 1];
  const lastPoint = lastRun?.points[lastRun.points.length - 1];
  return (
    <div className="speed-chart" data-testid="speed-chart">
      <div className="speed-chart-legend">
        {model.phases.map((phase) => {
          const { label, color } = phaseInfo(phase, t);
          return (
            <span className="speed-chart-legend-item" key={phase} style={{ color: phase === currentPhase ? color : '#71717a' }}>
              <span className="speed-chart-legend-dot" style={{ background: color }} />
              {label}
            </span>
          );
        })}
      </div>
      <svg
        className="speed-chart-svg"
        viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`}
        preserveAspectRatio="none"
        aria-hidden="true"
        focusable="false"
      >
        <defs>
          {model.runs.map((run, i) => {
            const { color } = phaseInfo(run.phase, t);
            const current = run.phase === currentPhase;
            return (
              <linearGradient key={i} id={`${idBase}-${i}`} x1="0" y1="0" x2="0" y2="1">
                <stop offset="0%" stopColor={color} stopOpacity={current ? 0.3 : 0.1} />
                <stop offset="100%" stopColor={color} stopOpacity={0.02} />
              </linearGradient>
            );
          })}
        </defs>
        {model.runs.map((run, i) => {
          const { color } = phaseInfo(run.phase, t);
          const current = run.phase === currentPhase;
          return (
            <g key={i} data-phase={run.phase}>
              <path d={run.areaPath} fill={`url(#${idBase}-${i})`} stroke="none" />
              <path
                d={run.linePath}
                fill="none"
                stroke={color}
                strokeWidth={current ? 1.5 : 1}
                strokeOpacity={current ? 1 : 0.5}
                strokeLinejoin="round"
                strokeLinecap="round"
                vectorEffect="non-scaling-stroke"
              />
            </g>
          );
        })}
        {lastRun && lastPoint && (
          // A zero-length stroke with round caps stays a round dot of radius 2.5
          // however the drawing is stretched.
          <path
            d={`M${lastPoint.x},${lastPoint.y} L${lastPoint.x},${lastPoint.y}`}
            stroke={phaseInfo(lastRun.phase, t).color}
            strokeWidth={5}
            strokeLinecap="round"
            vectorEffect="non-scaling-stroke"
          />
        )}
      </svg>
      <div className="speed-chart-current">
        <span className="speed-chart-value">{formatSpeed(currentSpeed)}</span>
        <span className="speed-chart-label">{t.jobs.speed}</span>
      </div>
    </div>
  );
}
