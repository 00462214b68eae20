// The one road from the interface to the back end. Inside the window shell every
// call goes through the bridge object that the shell injects into the page;
// in an ordinary browser the page runs in preview mode and answers from sample data.
import { previewAnswer, previewThumbnailUrl } from './preview';

export type EventHandler = (payload: unknown) => void;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export type NotificationPermission = 'granted' | 'denied' | 'default';

/** The bridge object of the window shell (`window.__KORVEL_IPC__`). */
export interface KorvelIpc {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  /** The handler receives the event object; its `payload` is the event's JSON payload. */
  listen(event: string, handler: (event: unknown) => void): Promise<() => void>;
  dialog: {
    open(options: OpenDialogOptions): Promise<string | string[] | null>;
    save(options: SaveDialogOptions): Promise<string | null>;
  };
  notification: {
    permission(): Promise<NotificationPermission | boolean>;
    request(): Promise<NotificationPermission | boolean>;
    send(title: string, body: string): Promise<void>;
  };
  openUrl(address: string): Promise<void>;
  assetUrl(path: string): string;
}

declare global {
  interface Window {
    __KORVEL_IPC__?: KorvelIpc;
  }
}

/** Delay of every preview answer, so that loading states show as they would in the shell. */
export const PREVIEW_DELAY_MS = 80;

function shellBridge(): KorvelIpc | null {
  if (typeof window === 'undefined') return null;
  const ipc = window.__KORVEL_IPC__;
  return ipc !== null && typeof ipc === 'object' && typeof ipc.invoke === 'function' ? ipc : null;
}

/** Whether the page runs inside the window shell, tested at the moment of the call. */
export function isInShell(): boolean {
  return shellBridge() !== null;
}

/** Decided once when the script loads: no bridge object means preview mode. */
export const previewMode: boolean = !isInShell();

function requireBridge(): KorvelIpc {
  const ipc = shellBridge();
  if (!ipc) throw new Error('Not running inside the Korvel window');
  return ipc;
}

/**
 * Calls a back-end command. In the shell the promise rejects with the shell's text
 * when the command rejects; in preview mode it resolves after a short pause with
 * the sample answer and never rejects.
 */
export async function invokeCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const ipc = shellBridge();
  if (ipc) return (await ipc.invoke(name, args ?? {})) as T;
  await new Promise((resolve) => setTimeout(resolve, PREVIEW_DELAY_MS));
  return previewAnswer(name, args ?? {}) as T;
}

/** The text of a rejected call, for an error banner or the console. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

function payloadOf(event: unknown): unknown {
  if (event !== null && typeof event === 'object' && 'payload' in event) {
    return (event as { payload: unknown }).payload;
  }
  return event;
}

/**
 * Subscribes to a back-end event and answers a function that ends the subscription.
 * The answer is immediate, although the shell confirms the registration later: a
 * subscription ended before the confirmation is released as soon as it arrives.
 * Outside the shell no event ever arrives, and nothing is registered.
 */
export function subscribeEvent(event: string, handler: EventHandler): () => void {
  const ipc = shellBridge();
  if (!ipc) return () => {};
  let ended = false;
  let unlisten: (() => void) | null = null;
  Promise.resolve()
    .then(() =>
      ipc.listen(event, (e) => {
        if (!ended) handler(payloadOf(e));
      }),
    )
    .then(
      (release) => {
        if (ended) release();
        else unlisten = release;
      },
      (reason) => console.error(`Failed to listen for "${event}":`, errorText(reason)),
    );
  return () => {
    if (ended) return;
    ended = true;
    const release = unlisten;
    unlisten = null;
    release?.();
  };
}

/** Opens a web, mail or telephone address in the user's default browser (shell only). */
export function openUrl(address: string): Promise<void> {
  return Promise.resolve().then(() => requireBridge().openUrl(address));
}

/** The folder or file chooser of the shell. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return Promise.resolve().then(() => requireBridge().dialog.open(options));
}

/** The save chooser of the shell. */
export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return Promise.resolve().then(() => requireBridge().dialog.save(options));
}

/** Desktop notifications of the shell. */
export const notifications = {
  permission: () => Promise.resolve().then(() => requireBridge().notification.permission()),
  request: () => Promise.resolve().then(() => requireBridge().notification.request()),
  send: (title: string, body: string) =>
    Promise.resolve().then(() => requireBridge().notification.send(title, body)),
};

/** The image address of a local file: under the shell's asset protocol, or a placeholder in preview. */
export function assetUrl(path: string): string {
  const ipc = shellBridge();
  if (!ipc) return previewThumbnailUrl;
  const converted = typeof ipc.assetUrl === 'function' ? ipc.assetUrl(path) : undefined;
  return typeof converted === 'string' ? converted : `asset://localhost/${encodeURIComponent(path)}`;
}

// Number of running offloads, published by the jobs view and read by the interface shell.
let activeJobCount = 0;
const activeJobCountListeners = new Set<(count: number) => void>();

export function getActiveJobCount(): number {
  return activeJobCount;
}

export function setActiveJobCount(count: number): void {
  activeJobCount = count;
  for (const listener of [...activeJobCountListeners]) listener(count);
}

/** Adds a listener, calls it at once with the current count, and answers its remover. */
export function subscribeActiveJobCount(listener: (count: number) => void): () => void {
  activeJobCountListeners.add(listener);
  listener(activeJobCount);
  return () => {
    activeJobCountListeners.delete(listener);
  };
}
