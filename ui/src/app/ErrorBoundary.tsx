// The one class component: catches render failures anywhere below it and puts a
// plain error screen in place of the page. It sits outside the language
// provider, so its texts are English.
import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  hasError: boolean;
  error: unknown;
}

const screen = {
  minHeight: '100vh',
  display: 'flex',
  flexDirection: 'column',
  alignItems: 'center',
  justifyContent: 'center',
  gap: '12px',
  padding: '2rem',
  background: '#09090b',
  color: '#e0e0e0',
  fontFamily: 'system-ui, sans-serif',
  textAlign: 'center',
} as const;

function messageOf(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  return 'An unexpected error occurred.';
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { hasError: false, error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { hasError: true, error };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('[Korvel]', error, info.componentStack);
  }

  override render(): ReactNode {
    if (!this.state.hasError) return this.props.children;
    return (
      <div role="alert" data-testid="render-error" style={screen}>
        <div style={{ fontSize: '48px', lineHeight: 1, fontWeight: 700, color: '#ef4444' }} aria-hidden="true">
          !
        </div>
        <h1 style={{ margin: 0, fontSize: '20px', fontWeight: 600, color: '#fafafa' }}>Korvel — Render Error</h1>
        <p style={{ margin: 0, maxWidth: '480px', color: '#a1a1aa', fontSize: '14px', overflowWrap: 'anywhere' }}>
          {messageOf(this.state.error)}
        </p>
        <button
          type="button"
          onClick={() => window.location.reload()}
          style={{
            marginTop: '8px',
            padding: '8px 20px',
            border: 'none',
            borderRadius: '8px',
            background: '#3b82f6',
            color: '#ffffff',
            font: 'inherit',
            fontSize: '13px',
            fontWeight: 600,
            cursor: 'pointer',
          }}
        >
          Reload
        </button>
      </div>
    );
  }
}
