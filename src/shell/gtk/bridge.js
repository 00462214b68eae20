// The page's bridge to the window shell, injected into the top frame of the
// main view before any page script runs. Every call is one message to the
// "korvel" handler, answered exactly once with an envelope
// {"ok":true,"value":...} or {"ok":false,"error":"text"}; a failed call
// rejects with that plain text.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.korvel;
  if (!handler || window.__KORVEL_IPC__) return;
  const post = handler.postMessage.bind(handler);

  const reasonText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));

  const send = (message) =>
    new Promise((resolve, reject) => {
      let text;
      try {
        text = JSON.stringify(message);
      } catch (e) {
        reject(reasonText(e));
        return;
      }
      post(text).then(
        (reply) => {
          let envelope;
          try {
            envelope = JSON.parse(reply);
          } catch (e) {
            reject('malformed answer from the shell');
            return;
          }
          if (envelope && envelope.ok === true) resolve(envelope.value);
          else reject(envelope && typeof envelope.error === 'string' ? envelope.error : 'call failed');
        },
        (e) => reject(reasonText(e)),
      );
    });

  const plugin = (op, args) => send({ kind: 'plugin', op, args: args === undefined ? null : args });

  // Listeners by the id the shell gave them.
  const listeners = new Map();

  const listen = (event, handlerFn) => {
    const name = String(event);
    if (typeof handlerFn !== 'function') return Promise.reject('listen needs a handler function');
    return plugin('event:listen', { event: name }).then((id) => {
      listeners.set(id, { event: name, handler: handlerFn });
      let released = false;
      return () => {
        if (released) return;
        released = true;
        listeners.delete(id);
        plugin('event:unlisten', { event: name, id }).catch(() => {});
      };
    });
  };

  // Called by the shell for every event it emits.
  const dispatch = (event, payload) => {
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };

  const ipc = {
    invoke: (name, args) =>
      send({ kind: 'invoke', name: String(name), args: args === undefined ? {} : args }),
    listen,
    dialog: Object.freeze({
      open: (options) => plugin('dialog:open', options || {}),
      save: (options) => plugin('dialog:save', options || {}),
    }),
    notification: Object.freeze({
      permission: () => plugin('notification:permission'),
      request: () => plugin('notification:request'),
      send: (title, body) =>
        plugin('notification:send', {
          title: String(title),
          body: body === undefined || body === null ? '' : String(body),
        }).then(() => undefined),
    }),
    openUrl: (address) => plugin('shell:open', { address: String(address) }).then(() => undefined),
    assetUrl: (path) => 'asset://localhost/' + encodeURIComponent(String(path)),
  };
  Object.defineProperty(ipc, '__dispatch', { value: dispatch });
  Object.defineProperty(window, '__KORVEL_IPC__', {
    value: Object.freeze(ipc),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
