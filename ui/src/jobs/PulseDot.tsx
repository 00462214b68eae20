// The pulsing dot of a running card. Its pulse is stepped by one timer of the
// page rather than drawn by a CSS animation: in a window that paints without
// graphics acceleration, every frame of an animation repaints the page, a dozen
// and more times a second for as long as a job runs, and takes the cores the
// copy needs. Four steps per pulse keep the pulse for a small part of that.
import { useEffect } from 'react';

export const PULSE_PERIOD_MS = 1500;
/** The dot's opacity at each step of one pulse. */
export const PULSE_STEPS: readonly number[] = [1, 0.625, 0.25, 0.625];

let shown = 0;
let step = 0;
let timer: number | undefined;

function setStep(next: number): void {
  step = next;
  document.documentElement.style.setProperty('--pulse-opacity', String(PULSE_STEPS[step]));
}

/** The ticker runs while at least one dot is shown. */
function retain(): void {
  shown += 1;
  if (shown > 1) return;
  setStep(0);
  timer = window.setInterval(() => setStep((step + 1) % PULSE_STEPS.length), PULSE_PERIOD_MS / PULSE_STEPS.length);
}

function release(): void {
  shown -= 1;
  if (shown > 0) return;
  window.clearInterval(timer);
  timer = undefined;
}

export function PulseDot() {
  useEffect(() => {
    retain();
    return release;
  }, []);
  return <span className="pulse-dot" />;
}
