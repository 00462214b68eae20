// Offload events on their way to the live cards. A busy run sends hundreds of
// events a second; applying each one on its own re-renders and redraws the
// view for every one of them, and the page's drawing then takes the cores
// the copy needs. So the events are kept as they arrive, with their arrival
// time and the dictionary of that moment, and applied together in arrival
// order: at most CARD_FLUSH_MS after the first of them, and always before
// any other change of the cards, so that every change builds on the events
// that came before it. The chimes, notifications and reloads of an event do
// not wait: the jobs view performs them on arrival.
import type { Dictionary } from '../i18n';
import type { RawOffloadEvent } from './cards';

/** The longest an event waits before the cards show it. */
export const CARD_FLUSH_MS = 250;

export interface QueuedEvent {
  jobId: string;
  event: RawOffloadEvent;
  /** Wall-clock time of its arrival, in milliseconds. */
  now: number;
  dict: Dictionary;
}

export type Schedule = (run: () => void, ms: number) => unknown;
export type Unschedule = (handle: unknown) => void;

export class CardEventQueue {
  private kept: QueuedEvent[] = [];
  private timer: unknown = null;

  /**
   * `apply` receives each batch, in arrival order; `schedule` and `unschedule`
   * are the page's timer (replaceable in tests).
   */
  constructor(
    private readonly apply: (batch: QueuedEvent[]) => void,
    private readonly schedule: Schedule = (run, ms) => window.setTimeout(run, ms),
    private readonly unschedule: Unschedule = (handle) => window.clearTimeout(handle as number),
  ) {}

  /** Keeps an event; the first one kept starts the wait. */
  push(event: QueuedEvent): void {
    this.kept.push(event);
    if (this.timer === null) this.timer = this.schedule(() => this.flush(), CARD_FLUSH_MS);
  }

  /** Applies everything kept, at once (nothing when nothing is kept). */
  flush(): void {
    if (this.timer !== null) {
      this.unschedule(this.timer);
      this.timer = null;
    }
    if (this.kept.length === 0) return;
    const batch = this.kept;
    this.kept = [];
    this.apply(batch);
  }

  /** Ends the wait without applying (the view goes away). */
  stop(): void {
    if (this.timer !== null) this.unschedule(this.timer);
    this.timer = null;
    this.kept = [];
  }
}
