// The page interface object of our shell: command calls, events, the page's
// own window and (added by the opener's script) the URL opener. Injected at
// document start into the application's own pages only.
(function () {
  'use strict';
  if (window.__HOST__) return;

  const KEY = '__HOST_KEY__';
  const WINDOW_LABEL = '__HOST_WINDOW_LABEL__';
  const channel = window.webkit.messageHandlers.host;

  // Every call is settled exactly once: the native side always answers a call
  // that carries the key, with {"ok": value} or {"err": value}. The key goes
  // first, so that the native side checks it before reading anything else.
  function send(message) {
    return channel.postMessage(JSON.stringify({ key: KEY, ...message })).then((reply) => {
      const answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
      throw answer.err;
    });
  }

  function invoke(cmd, args) {
    return send({ cmd: String(cmd), args: args === undefined ? {} : args });
  }

  // Event handlers by id; the native side delivers every event to every page
  // and the page keeps the ones it listens for.
  const listeners = new Map();
  let nextId = 1;

  function listen(event, handler) {
    const id = nextId++;
    return invoke('plugin:event|listen', { event, handler: id }).then(() => {
      listeners.set(id, { event, handler });
      return () => unlisten(event, id);
    });
  }

  function unlisten(event, id) {
    listeners.delete(id);
    return invoke('plugin:event|unlisten', { event, eventId: id });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload });
  }

  function dispatch(event, payload) {
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  function windowHandle(label) {
    const call = (name) => () => invoke('plugin:window|' + name, { label });
    return Object.freeze({
      label,
      hide: call('hide'),
      show: call('show'),
      minimize: call('minimize'),
      close: call('close'),
      setFocus: call('set_focus'),
      isVisible: call('is_visible'),
      isFocused: call('is_focused'),
      isMinimized: call('is_minimized'),
      scaleFactor: call('scale_factor'),
      innerSize: call('inner_size'),
      outerSize: call('outer_size'),
      title: call('title'),
    });
  }

  // WebKitGTK does not act on -webkit-app-region; the page mirrors that style
  // in the custom property --app-region, and a left press in a drag region
  // asks the shell to move the window.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.defaultPrevented || !(e.target instanceof Element)) return;
    const region = getComputedStyle(e.target).getPropertyValue('--app-region').trim();
    if (region !== 'drag') return;
    e.preventDefault();
    send({ drag: true }).catch(() => {});
  }, true);

  // The page says once that its own first screen is on screen (painted, its
  // pictures decoded), so that the shell stops showing the picture it put in
  // the window in its place. Settled like any call.
  function pageShown() {
    return send({ shown: true });
  }

  Object.defineProperty(window, '__HOST_INTERNAL__', {
    value: Object.freeze({ dispatch }),
    enumerable: false,
  });

  window.__HOST__ = {
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen, unlisten, emit }),
    window: Object.freeze({ getCurrentWindow: () => windowHandle(WINDOW_LABEL), pageShown }),
    app: Object.freeze({
      getName: () => invoke('plugin:app|name'),
      getVersion: () => invoke('plugin:app|version'),
      getIdentifier: () => invoke('plugin:app|identifier'),
    }),
  };
})();
