import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  assetUrl,
  errorText,
  invokeCommand,
  isInShell,
  PREVIEW_DELAY_MS,
  setActiveJobCount,
  subscribeActiveJobCount,
  subscribeEvent,
  type KorvelIpc,
} from '../../src/bridge';
import { previewThumbnailUrl } from '../../src/bridge/preview';

const globals = globalThis as unknown as { window?: { __KORVEL_IPC__?: Partial<KorvelIpc> } };

function installBridge(ipc: Partial<KorvelIpc>) {
  globals.window = { __KORVEL_IPC__: ipc };
}

/** Lets every pending promise callback run. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  delete globals.window;
  vi.useRealTimers();
});

describe('invokeCommand', () => {
  it('answers from the preview samples after the preview delay when there is no shell', async () => {
    vi.useFakeTimers();
    expect(isInShell()).toBe(false);
    let answer: unknown;
    void invokeCommand('get_app_version').then((a) => (answer = a));
    await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS - 1);
    expect(answer).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(answer).toMatchObject({ fullString: '1.4.0-beta.11' });
  });

  it('hands the call to the shell bridge with the name and the argument object', async () => {
    const invoke = vi.fn(async () => ({ success: true, data: 7, error: null }));
    installBridge({ invoke });
    expect(isInShell()).toBe(true);
    await expect(invokeCommand('batch_delete', { jobIds: ['a'] })).resolves.toEqual({ success: true, data: 7, error: null });
    await invokeCommand('list_jobs');
    expect(invoke.mock.calls).toEqual([
      ['batch_delete', { jobIds: ['a'] }],
      ['list_jobs', {}],
    ]);
  });

  it('passes the shell rejection text on', async () => {
    installBridge({ invoke: () => Promise.reject('invalid args `jobId` for command `pause_offload`') });
    const reason = await invokeCommand('pause_offload').catch((e: unknown) => e);
    expect(errorText(reason)).toBe('invalid args `jobId` for command `pause_offload`');
  });
});

describe('errorText', () => {
  it.each([
    ['plain', 'plain'],
    [new Error('boom'), 'boom'],
    [{ code: 1 }, '{"code":1}'],
    [undefined, 'undefined'],
  ])('%j reads %s', (reason, expected) => {
    expect(errorText(reason)).toBe(expected);
  });
});

describe('subscribeEvent', () => {
  function fakeListen() {
    const handlers = new Map<string, (e: unknown) => void>();
    const released: string[] = [];
    const confirmations: (() => void)[] = [];
    const listen = (event: string, handler: (e: unknown) => void) =>
      new Promise<() => void>((resolve) => {
        handlers.set(event, handler);
        confirmations.push(() => resolve(() => released.push(event)));
      });
    return { handlers, released, confirmations, listen };
  }

  it('delivers the payload of each event until released', async () => {
    const fake = fakeListen();
    installBridge({ invoke: vi.fn(), listen: fake.listen });
    const seen: unknown[] = [];
    const release = subscribeEvent('offload-event', (p) => seen.push(p));
    await settle();
    fake.confirmations[0]();
    await settle();
    fake.handlers.get('offload-event')!({ event: 'offload-event', payload: { jobId: 'j', event: { type: 'paused' } } });
    release();
    fake.handlers.get('offload-event')!({ event: 'offload-event', payload: { jobId: 'late' } });
    expect(seen).toEqual([{ jobId: 'j', event: { type: 'paused' } }]);
    expect(fake.released).toEqual(['offload-event']);
  });

  it('releases a subscription at once when it is confirmed after being dropped', async () => {
    const fake = fakeListen();
    installBridge({ invoke: vi.fn(), listen: fake.listen });
    const release = subscribeEvent('show-about', () => {});
    await settle();
    release();
    expect(fake.released).toEqual([]);
    fake.confirmations[0]();
    await settle();
    expect(fake.released).toEqual(['show-about']);
  });

  it('registers nothing outside the shell', () => {
    const release = subscribeEvent('show-about', () => {});
    expect(() => release()).not.toThrow();
  });
});

describe('assetUrl', () => {
  it('answers the placeholder image in preview mode', () => {
    expect(assetUrl('/home/dit/thumb.jpg')).toBe(previewThumbnailUrl);
    expect(previewThumbnailUrl.startsWith('data:image/svg+xml')).toBe(true);
  });

  it("uses the shell's conversion inside the shell", () => {
    installBridge({ invoke: vi.fn(), assetUrl: (p: string) => `asset://localhost/${encodeURIComponent(p)}` });
    expect(assetUrl('/a b/thumb_1.jpg')).toBe('asset://localhost/%2Fa%20b%2Fthumb_1.jpg');
  });
});

describe('active job count', () => {
  it('calls a new listener at once and every listener on each change until removed', () => {
    setActiveJobCount(2);
    const seen: number[] = [];
    const remove = subscribeActiveJobCount((n) => seen.push(n));
    setActiveJobCount(3);
    remove();
    setActiveJobCount(0);
    expect(seen).toEqual([2, 3]);
  });
});
