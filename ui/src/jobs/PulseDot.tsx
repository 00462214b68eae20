// The pulsing dot of a running card. Its pulse is stepped by one timer of the
// page rather than drawn by a CSS animation: in a window that paints without
// graphics acceleration, every frame of an animation repaints the page, a dozen
// and more times a second for as long as a job runs, and takes the cores the
// copy needs. Four steps per pulse keep the pulse for a small part of that.
// Each step sets the opacity of the dots themselves, so that only the dots are
// drawn again (a value set on the document's root would have the whole page
// restyled and repainted).
import { useEffect, useRef } from 'react';

export const PULSE_PERIOD_MS = 1500;
/** The dot's opacity at each step of one pulse. */
export const PULSE_STEPS: readonly number[] = [1, 0.625, 0.25, 0.625];

const dots = new Set<HTMLElement>();
let step = 0;
let timer: number | undefined;

function setStep(next: number): void {
  step = next;
  for (const dot of dots) dot.style.opacity = String(PULSE_STEPS[step]);
}

/** The ticker runs while at least one dot is shown. */
function retain(dot: HTMLElement): void {
  dots.add(dot);
  if (dots.size > 1) {
    dot.style.opacity = String(PULSE_STEPS[step]);
    return;
  }
  setStep(0);
  timer = window.setInterval(() => setStep((step + 1) % PULSE_STEPS.length), PULSE_PERIOD_MS / PULSE_STEPS.length);
}

function release(dot: HTMLElement): void {
  dots.delete(dot);
  if (dots.size > 0) return;
  window.clearInterval(timer);
  timer = undefined;
}

export function PulseDot() {
  const ref = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    const dot = ref.current;
    if (!dot) return undefined;
    retain(dot);
    return () => release(dot);
  }, []);
  return <span className="pulse-dot" ref={ref} />;
}
