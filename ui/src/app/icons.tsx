// Line icons of the interface shell, drawn on a 24-unit grid.
import type { ReactNode } from 'react';

interface IconProps {
  size?: number;
  color?: string;
}

function LineIcon({ size = 18, color = 'currentColor', children }: IconProps & { children: ReactNode }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke={color}
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export type Icon = (props: IconProps) => ReactNode;

export const BrandIcon: Icon = (p) => (
  <LineIcon {...p}>
    <path d="M6 3h8.5L19 7.5V21H6z" />
    <path d="M10 3v3M13 3v3" />
    <path d="M12.5 10v7M9.5 14l3 3 3-3" />
  </LineIcon>
);

export const JobsIcon: Icon = (p) => (
  <LineIcon {...p}>
    <rect x="3" y="4" width="18" height="16" rx="2.5" />
    <path d="M7 9h10M7 12.5h6.5M7 16h3.5" />
  </LineIcon>
);

export const VolumesIcon: Icon = (p) => (
  <LineIcon {...p}>
    <rect x="3" y="13" width="18" height="7" rx="2" />
    <path d="M5.5 13 8 5h8l2.5 8" />
    <path d="M7 16.5h.01M10 16.5h.01" />
  </LineIcon>
);

export const PresetsIcon: Icon = (p) => (
  <LineIcon {...p}>
    <path d="M4 7h9M19 7h1M4 17h3M13 17h7" />
    <circle cx="16" cy="7" r="2.5" />
    <circle cx="10" cy="17" r="2.5" />
  </LineIcon>
);

export const ReportsIcon: Icon = (p) => (
  <LineIcon {...p}>
    <path d="M6 3h8l5 5v13H6z" />
    <path d="M14 3v5h5" />
    <path d="M9.5 13h6M9.5 17h4" />
  </LineIcon>
);

export const RushesLogIcon: Icon = (p) => (
  <LineIcon {...p}>
    <rect x="3" y="9" width="18" height="12" rx="1.5" />
    <path d="M3.5 9 5 4h15.5L19 9" />
    <path d="M10 4 8.5 9M15.5 4 14 9" />
  </LineIcon>
);

export const MhlVerifyIcon: Icon = (p) => (
  <LineIcon {...p}>
    <path d="M12 3 5 6v5.5c0 4.2 2.9 7.7 7 9.5 4.1-1.8 7-5.3 7-9.5V6z" />
    <path d="m9 12 2.2 2.2L15.5 10" />
  </LineIcon>
);

export const SettingsIcon: Icon = (p) => (
  <LineIcon {...p}>
    <circle cx="12" cy="12" r="3" />
    <circle cx="12" cy="12" r="7" />
    <path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9 7 7M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1" />
  </LineIcon>
);

export const GlobeIcon: Icon = (p) => (
  <LineIcon {...p}>
    <circle cx="12" cy="12" r="9" />
    <path d="M3 12h18" />
    <path d="M12 3c2.4 2.7 3.6 5.7 3.6 9s-1.2 6.3-3.6 9c-2.4-2.7-3.6-5.7-3.6-9S9.6 5.7 12 3z" />
  </LineIcon>
);

export const FeedbackIcon: Icon = (p) => (
  <LineIcon {...p}>
    <path d="M4 5.5A1.5 1.5 0 0 1 5.5 4h13A1.5 1.5 0 0 1 20 5.5v9a1.5 1.5 0 0 1-1.5 1.5H10l-4.5 4v-4h0A1.5 1.5 0 0 1 4 14.5z" />
    <path d="M8.5 9h7M8.5 12h4.5" />
  </LineIcon>
);

export const DownloadIcon: Icon = (p) => (
  <LineIcon {...p}>
    <path d="M12 4v11M7.5 10.5 12 15l4.5-4.5M5 20h14" />
  </LineIcon>
);
