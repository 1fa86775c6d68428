// The page's side of the call and event bridge to the native program.
//
//   window.__TOLVEKOS__.invoke(cmd, args) -> Promise of the command's result
//   window.__TOLVEKOS__.listen(event, handler) -> function that removes the handler
//
// Messages to the native side go through the web view's script message handler
// "tolvekos" as {id, cmd, args}. The native side answers either through the promise
// postMessage returns ({ok, value} or {ok: false, error}, or that object's JSON text, which
// keeps the order of its members) or by calling
// __TOLVEKOS__.__reply(id, ok, value) (value: the result, or the error text when !ok), and
// pushes events with __TOLVEKOS__.__event(name, payload). Without a native side (a plain
// browser) every call is rejected and no event arrives.
(function () {
  'use strict';
  if (window.__TOLVEKOS__) return;

  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;

  function channel() {
    var w = window.webkit;
    var h = w && w.messageHandlers && w.messageHandlers.tolvekos;
    return h && typeof h.postMessage === 'function' ? h : null;
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var target = channel();
      if (!target) {
        reject(new Error('The native bridge is not available.'));
        return;
      }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        var sent = target.postMessage({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
        // A native side that replies to the message itself resolves this promise with
        // {ok, value} or {ok: false, error}; one that calls __reply leaves it undefined.
        if (sent && typeof sent.then === 'function') {
          sent.then(function (answer) {
            if (typeof answer === 'string') {
              try { answer = JSON.parse(answer); } catch (err) { answer = null; }
            }
            if (answer && answer.ok === true) reply(id, true, answer.value);
            else reply(id, false, answer && 'error' in answer ? answer.error : 'invalid reply');
          }, function (err) { reply(id, false, err); });
        }
      } catch (err) {
        pending.delete(id);
        reject(err);
      }
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('handler must be a function');
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return function unlisten() { set.delete(handler); };
  }

  function reply(id, ok, value) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value instanceof Error ? value : new Error(String(value)));
  }

  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (handler) {
      try { handler({ event: event, payload: payload }); }
      catch (err) { console.error(err); }
    });
  }

  Object.defineProperty(window, '__TOLVEKOS__', {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      available: function () { return channel() !== null; },
      __reply: reply,
      __event: emit
    })
  });
})();
