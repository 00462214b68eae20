// A guard against answers that arrive for a request the view no longer
// wants: each request takes a ticket, and only the newest ticket (of its
// kind) may apply its answer. A view that has gone away holds no live ticket.
import { useEffect, useRef } from 'react';

export interface Tickets {
  /** Takes the next ticket; earlier ones stop being current. */
  take(): number;
  /** Whether the ticket is still the newest and the view is still shown. */
  current(ticket: number): boolean;
  /** Makes every ticket stale (for example when the subject was closed). */
  drop(): void;
}

export function makeTickets(): Tickets & { open(): void; close(): void } {
  let newest = 0;
  let open = true;
  return {
    open: () => {
      open = true;
    },
    take: () => ++newest,
    current: (ticket) => open && ticket === newest,
    drop: () => {
      newest += 1;
    },
    close: () => {
      open = false;
    },
  };
}

/** Tickets that become stale when the component unmounts. */
export function useTickets(): Tickets {
  const ref = useRef<ReturnType<typeof makeTickets> | null>(null);
  if (ref.current === null) ref.current = makeTickets();
  useEffect(() => {
    const tickets = ref.current!;
    tickets.open();
    return () => tickets.close();
  }, []);
  return ref.current;
}
