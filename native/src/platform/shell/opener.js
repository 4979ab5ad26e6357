// The URL opener's part of the page interface, and its link handling: a left
// click on a link that opens a new window (target "_blank", or Ctrl or Shift
// held) to a web, mail or phone address opens it with the system's handler.
(function () {
  'use strict';
  const host = window.__HOST__;
  if (!host || host.opener) return;
  const invoke = host.core.invoke;

  host.opener = Object.freeze({
    openUrl: (url, openWith) => invoke('plugin:opener|open_url', { url, with: openWith }),
    openPath: (path, openWith) => invoke('plugin:opener|open_path', { path, with: openWith }),
    revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path }),
  });

  if (!__HOST_LINK_HANDLING__) return;
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest('a') : null;
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (_) {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    host.opener.openUrl(url.href).catch((error) => console.error(error));
  });
})();
