// Runs at document start in the top frame of every page of the WhatsApp view, in a world of its
// own: the page's scripts see neither its variables nor its handler. It only reads the page:
// every 2.5 s it posts whether the chat list is shown, the unread count and, at most five at a
// time, which known conversations just got new messages. It logs nothing.
(() => {
  'use strict';
  const nonce = __NONCE__;
  if (location.origin !== 'https://web.whatsapp.com' || window.top !== window) return;

  const MAX_ROWS = 500;
  const MAX_CONVERSATIONS = 500;
  const MAX_CANDIDATES = 5;
  const QUIET_MS = 5000;

  let previews = false;
  let hold = true;  // until the settings arrive
  let settingsRevision = -1;
  let started = null;
  let linkedBefore = false;
  const conversations = new Map();  // key -> unread count of the last pass, oldest first

  // The first n code points.
  const clip = (value, n) => Array.from(value == null ? '' : String(value)).slice(0, n).join('');
  const count = (value) => {
    const digits = /\d+/.exec(String(value));
    if (!digits) return 0;
    const n = Number(digits[0]);
    return n > 9999 ? 9999 : n;
  };
  const titleOf = (element) => (element ? element.getAttribute('title') || '' : '');

  Object.defineProperty(window, '__tolvekWhatsAppSettings', {
    value: (allowPreviews, holdOn, revision) => {
      if (!Number.isSafeInteger(revision) || revision < settingsRevision) return;
      settingsRevision = revision;
      previews = allowPreviews === true;
      hold = holdOn === true;
    },
    writable: false,
    enumerable: false,
    configurable: false,
  });

  const candidatesOf = (pane, now) => {
    const rows = Array.from(pane.querySelectorAll('[role="row"]')).slice(0, MAX_ROWS).map((row) => {
      const badge = row.querySelector('[aria-label*="unread" i], [data-testid="icon-unread-count"]');
      let unread = 0;
      if (badge) {
        const label = badge.getAttribute('aria-label');
        unread = count(label !== null ? label : badge.textContent) || 1;
      }
      const sender = titleOf(row.querySelector('span[title]'));
      const key = row.hasAttribute('data-id') ? row.getAttribute('data-id') : sender;
      return {row, unread, sender, key};
    });
    const times = new Map();
    for (const r of rows) times.set(r.key, (times.get(r.key) || 0) + 1);
    let total = 0;
    const candidates = [];
    for (const r of rows) {
      total += r.unread;
      if (r.key === '' || times.get(r.key) > 1) {
        conversations.delete(r.key);
        continue;
      }
      const known = conversations.has(r.key);
      const previous = conversations.get(r.key);
      // A Map keeps a re-set key in its old place: delete first, so it becomes the newest.
      conversations.delete(r.key);
      conversations.set(r.key, r.unread);
      if (conversations.size > MAX_CONVERSATIONS) conversations.delete(conversations.keys().next().value);
      if (!hold && now - started >= QUIET_MS && known && r.unread > previous && candidates.length < MAX_CANDIDATES)
        candidates.push(r);
    }
    return {total, candidates};
  };

  const notificationOf = (r) => {
    const sender = clip(r.sender, 100);
    if (sender === '') return null;
    const notification = {sender};
    if (previews) {
      const text = titleOf(r.row.querySelector(
          '[data-testid="last-msg-status"] ~ span[title], [data-testid="cell-frame-secondary"] span[title], ' +
          'span[title]:last-child'));
      if (text !== r.sender) notification.preview = clip(text, 160);
    }
    return notification;
  };

  const pass = () => {
    try {
      const handler = window.webkit && window.webkit.messageHandlers &&
          window.webkit.messageHandlers.tolvekWhatsAppMetadata;
      if (!handler) return;  // installed after the document started
      const pane = document.getElementById('pane-side');
      const linked = !!pane && !!pane.querySelector('[data-testid="chat-list"], [role="grid"], [role="row"]');
      const title = /^\((\d+)\)\s*WhatsApp(?:\s|$)/i.exec(document.title);
      const message = {nonce, linked, unread: 0};
      const notifications = [];
      if (!linked) {
        started = null;
        linkedBefore = false;
        conversations.clear();
      } else {
        const now = Date.now();
        if (!linkedBefore) {
          started = now;
          conversations.clear();
        }
        linkedBefore = true;
        const {total, candidates} = candidatesOf(pane, now);
        message.unread = title ? count(title[1]) : Math.min(total, 9999);
        for (const r of candidates) {
          const notification = notificationOf(r);
          if (notification) notifications.push(notification);
        }
      }
      const post = (body) => {
        try {
          handler.postMessage(JSON.stringify(body));
        } catch (e) {
          // Nothing is reported and nothing is retried.
        }
      };
      if (notifications.length === 0) post(message);
      for (const notification of notifications) post({...message, notification});
    } catch (e) {
      // A page this pass cannot read is simply not reported.
    }
  };

  setInterval(pass, 2500);
  if (document.readyState !== 'loading') pass();
  else document.addEventListener('DOMContentLoaded', pass, {once: true});
})();
