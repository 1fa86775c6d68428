// Shows who the native side says it is. Everything comes from commands; nothing here is
// filled in by the page itself except the current route.
(function () {
  'use strict';
  var bridge = window.__TOLVEKOS__;
  var byId = function (id) { return document.getElementById(id); };

  function note(text, failed) {
    var item = document.createElement('li');
    item.textContent = text;
    if (failed) item.className = 'failed';
    byId('log').appendChild(item);
  }

  function show(id, cmd) {
    return bridge.invoke(cmd).then(function (value) {
      byId(id).textContent = String(value);
      note(cmd + ' \u2192 ' + JSON.stringify(value));
    }, function (err) {
      note(cmd + ' failed: ' + err.message, true);
    });
  }

  function setBridge(state, text) {
    var pill = byId('bridge');
    pill.dataset.state = state;
    pill.textContent = text;
  }

  byId('route').textContent = location.pathname || '/';

  if (!bridge.available()) {
    setBridge('off', 'no native side');
    note('Opened outside the program: there is no native side to ask.', true);
    return;
  }
  setBridge('on', 'connected');
  Promise.all([
    show('name', 'plugin:app|name'),
    show('version', 'plugin:app|version'),
    show('identifier', 'plugin:app|identifier')
  ]).then(function () {
    return bridge.invoke('app_log', { line: 'front end loaded at ' + (location.pathname || '/') });
  }).then(function () {
    note('app_log \u2192 written');
  }, function (err) {
    note('app_log failed: ' + err.message, true);
  });
})();
