// Outline drawings of the device classes, 20 by 20, one colour each.
import type { ReactNode } from 'react';

const COLORS: Readonly<Record<string, string>> = {
  SSD: '#60a5fa',
  SD: '#a78bfa',
  HDD: '#888',
  RAID: '#f59e0b',
  Network: '#22d3ee',
};

function drawing(deviceType: string): ReactNode {
  switch (deviceType) {
    case 'SSD':
      return (
        <>
          <rect x="2.5" y="5" width="19" height="14" rx="3.5" />
          <path d="m7 10 2.5 2L7 14" />
          <path d="M12 14h4" />
        </>
      );
    case 'SD':
      return (
        <>
          <path d="M6 2.5h9l4 4V20a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 5 20V4a1.5 1.5 0 0 1 1-1.5z" />
          <path d="M9 6v3M12 6v3M15 6v3" />
        </>
      );
    case 'HDD':
      return (
        <>
          <circle cx="12" cy="12" r="9" />
          <circle cx="12" cy="12" r="4" />
          <circle cx="12" cy="12" r="0.9" fill="currentColor" />
        </>
      );
    case 'RAID':
      return (
        <>
          <rect x="2.5" y="5" width="8.5" height="14" rx="1.5" />
          <rect x="13" y="5" width="8.5" height="14" rx="1.5" />
          <path d="M6.75 15.5h.01M17.25 15.5h.01" strokeWidth={2.4} />
        </>
      );
    case 'Network':
      return (
        <>
          <circle cx="12" cy="12" r="9" />
          <ellipse cx="12" cy="12" rx="4" ry="9" />
          <path d="M3 12h18" />
        </>
      );
    default:
      return (
        <>
          <rect x="3" y="6" width="18" height="12" rx="2" />
          <path d="M16.5 12h.01" strokeWidth={2.4} />
        </>
      );
  }
}

export function DeviceTypeIcon({ deviceType }: { deviceType: string }) {
  const color = Object.prototype.hasOwnProperty.call(COLORS, deviceType) ? COLORS[deviceType] : '#888';
  return (
    <svg
      width={20}
      height={20}
      viewBox="0 0 24 24"
      fill="none"
      stroke={color}
      color={color}
      strokeWidth={1.6}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      data-device={deviceType}
    >
      {drawing(deviceType)}
    </svg>
  );
}
