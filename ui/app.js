// Developer console: lists the registered commands, invokes one with JSON arguments, shows the
// answer or the error, and logs every event the host sends.
'use strict';

(function () {
  const bridge = window.__lumora;
  const $ = (id) => document.getElementById(id);
  let commands = [];

  function show(text, state) {
    $('answer').textContent = text;
    $('answer-state').textContent = state;
    $('answer').className = state === 'error' ? 'error' : '';
  }

  // A byte answer is named by its size: JSON.stringify would show an ArrayBuffer as "{}".
  function describe(value) {
    if (value instanceof ArrayBuffer) return 'ArrayBuffer, ' + value.byteLength + ' bytes';
    return JSON.stringify(value, null, 2);
  }

  function renderCommands() {
    const filter = $('filter').value.trim().toLowerCase();
    const list = $('commands');
    list.replaceChildren();
    for (const c of commands) {
      if (filter && !c.name.toLowerCase().includes(filter)) continue;
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = c.name;
      button.addEventListener('click', () => { $('name').value = c.name; $('args').focus(); });
      const kind = document.createElement('span');
      kind.className = 'kind ' + c.kind;
      kind.textContent = c.kind;
      item.append(button, kind);
      list.append(item);
    }
    $('command-count').textContent = '(' + commands.length + ')';
  }

  async function invoke(event) {
    event.preventDefault();
    const name = $('name').value.trim();
    let args;
    try {
      args = JSON.parse($('args').value || '{}');
    } catch (e) {
      show('arguments are not valid JSON: ' + e.message, 'error');
      return;
    }
    show('', 'waiting');
    const started = performance.now();
    try {
      const value = await bridge.invoke(name, args);
      show(describe(value), 'ok in ' + Math.round(performance.now() - started) + ' ms');
    } catch (e) {
      show(typeof e === 'string' ? e : String(e), 'error');
    }
  }

  function logEvent({ event, payload }) {
    const item = document.createElement('li');
    const time = document.createElement('time');
    time.textContent = new Date().toLocaleTimeString();
    const name = document.createElement('strong');
    name.textContent = event;
    const body = document.createElement('code');
    body.textContent = JSON.stringify(payload);
    item.append(time, ' ', name, ' ', body);
    $('events').prepend(item);
  }

  async function start() {
    bridge.listen('*', logEvent);
    $('invoke-form').addEventListener('submit', invoke);
    $('filter').addEventListener('input', renderCommands);
    $('clear-events').addEventListener('click', () => $('events').replaceChildren());
    try {
      commands = await bridge.invoke('plugin:app|commands');
      renderCommands();
      $('version').textContent = 'v' + (await bridge.invoke('plugin:app|version'));
    } catch (e) {
      show(String(e), 'error');
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
