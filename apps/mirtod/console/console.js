// The console of mirtod: devices, a command form, the journal and a command's exchange, over the
// service's own API. Everything the service or a register sends is shown as text (textContent),
// never as markup. The token lives in sessionStorage: once per tab, gone when the tab closes.
'use strict';

(() => {
  const kApi = 'api/v1/';  // relative, so the console also works behind a path prefix
  const kTokenKey = 'mirtod.token';
  const kJournalPollMs = 2000;
  const kDevicesPollMs = 5000;
  const kPollTimeoutMs = 10000;  // a poll that hangs must not hold the next one back for ever
  const kJournalPage = 100;      // entries asked for per poll, and per "Older rows"
  const kJournalRows = 200;      // rows kept on the page, more when older rows were asked for
  const kNewest = Number.MAX_SAFE_INTEGER;  // a `before` above every journal id
  const kFilterDelayMs = 300;    // typing in the key search: the list follows after a pause
  // Journal states after which an entry no longer changes ("sending" still may).
  const Settled = (state) => state === 'completed' || state === 'unknown';

  const $ = (id) => document.getElementById(id);
  const el = (tag, text, className) => {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  };

  // ---- values as the service writes them ------------------------------------------------------

  function Hex2(n) { return n.toString(16).toUpperCase().padStart(2, '0'); }

  // A command code as two hexadecimal digits ("11"), from a number (17) or a string ("11", "0x11").
  function CodeHex(code) {
    if (typeof code === 'number' && Number.isInteger(code)) return Hex2(code);
    if (typeof code === 'string') return code.trim().replace(/^0x/i, '').toUpperCase().padStart(2, '0');
    return '';
  }

  function FieldText(value) {
    if (value === null || value === undefined) return '(empty)';
    if (typeof value === 'string') return JSON.stringify(value);
    return String(value);
  }

  // The service's times are milliseconds since 1970.
  function TimeText(ms) {
    if (typeof ms !== 'number') return '';
    const date = new Date(ms);
    // Today's entries by their time alone: the column stays narrow on a small screen.
    if (date.toDateString() === new Date().toDateString()) return date.toLocaleTimeString();
    return date.toLocaleString();
  }

  // The list a reply holds under `name`; an empty one when the reply has none.
  const ListOf = (body, name) => (body && Array.isArray(body[name]) ? body[name] : []);

  // ---- the token ------------------------------------------------------------------------------

  function Token() {
    try { return sessionStorage.getItem(kTokenKey) || ''; } catch { return ''; }
  }
  function SetToken(token) {
    try {
      if (token) sessionStorage.setItem(kTokenKey, token);
      else sessionStorage.removeItem(kTokenKey);
    } catch { /* storage refused (private mode): the token lasts until the page is left */ }
    memory_token = token;
  }
  let memory_token = Token();

  // ---- requests -------------------------------------------------------------------------------

  class Unauthorised extends Error {}

  // One request to the API. Resolves with {status, body, headers} for any HTTP answer, rejects on
  // a network failure, a time-out, or a refused token (Unauthorised, after which the token is
  // asked for again).
  async function Api(method, path, { body, headers = {}, timeoutMs } = {}) {
    const init = { method, headers: { Accept: 'application/json', ...headers }, cache: 'no-store' };
    if (memory_token) init.headers.Authorization = `Bearer ${memory_token}`;
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let timer;
    if (timeoutMs) {
      const abort = new AbortController();
      init.signal = abort.signal;
      timer = setTimeout(() => abort.abort(), timeoutMs);
    }
    try {
      const response = await fetch(kApi + path, init);
      const text = await response.text();
      let parsed = null;
      try { parsed = text ? JSON.parse(text) : null; } catch { parsed = { error: text }; }
      if (response.status === 401) {
        SetToken('');
        ShowLogin('The service refused the token.');
        throw new Unauthorised('token refused');
      }
      return { status: response.status, body: parsed, headers: response.headers };
    } finally {
      if (timer) clearTimeout(timer);
    }
  }

  function ErrorText(reply) {
    const b = reply.body || {};
    let text = `${reply.status}`;
    if (b.error) text += `: ${b.error}`;
    if (b.detail) text += ` (${b.detail})`;
    const after = reply.headers && reply.headers.get('Retry-After');
    if (after) text += `; retry after ${after} s`;
    return text;
  }

  function SetStatus(text, bad = false) {
    const s = $('status');
    s.textContent = text;
    s.classList.toggle('bad', bad);
  }

  // ---- login ----------------------------------------------------------------------------------

  function ShowLogin(message) {
    StopPolling();
    journal_started = false;
    $('console').hidden = true;
    $('sign-out').hidden = true;
    $('login').hidden = false;
    $('login-error').textContent = message || '';
    $('token').value = '';
    $('token').focus();
    SetStatus('Not signed in.');
  }

  async function ShowConsole() {
    $('login').hidden = true;
    $('console').hidden = false;
    $('sign-out').hidden = false;
    SetStatus('Connecting…');
    try {
      await Promise.all([LoadCodes(), RefreshDevices()]);
    } catch (e) {
      if (e instanceof Unauthorised) return;
      SetStatus(`The service does not answer: ${e.message}`, true);
    }
    StartPolling();
    $('main').focus();  // the token field is gone; the keyboard starts again at the top of the console
  }

  $('login-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const token = $('token').value.trim();
    if (!token) {
      $('login-error').textContent = 'Enter the token.';
      return;
    }
    // What a header can carry; anything else is a slip of the paste, not a token.
    if (!/^[\x21-\x7e]+$/.test(token)) {
      $('login-error').textContent = 'A token has only letters, digits and punctuation, no spaces.';
      return;
    }
    SetToken(token);
    ShowConsole();
  });

  $('sign-out').addEventListener('click', () => {
    SetToken('');
    ShowLogin('');
  });

  // ---- devices --------------------------------------------------------------------------------

  function LastText(device) {
    const last = device.last_exchange;
    if (!last) return '';
    const parts = [`0x${CodeHex(last.code)}`, last.ok ? 'ok' : `result ${last.result}`];
    if (last.reason) parts.push(last.reason);
    parts.push(TimeText(last.at_ms));
    return parts.join(', ');
  }

  async function RefreshDevices() {
    const reply = await Api('GET', 'devices', { timeoutMs: kPollTimeoutMs });
    if (reply.status !== 200) throw new Error(ErrorText(reply));
    const devices = ListOf(reply.body, 'devices');
    const tbody = $('devices').tBodies[0];
    // Rows are made anew; a keyboard user's place on a row's button is kept.
    const focused = tbody.contains(document.activeElement) ? document.activeElement.closest('tr').dataset.device : null;
    tbody.replaceChildren(...devices.map((d) => {
      const tr = el('tr');
      const state = String(d.state ?? '');
      const search = el('button', 'Search', 'link');
      search.type = 'button';
      search.setAttribute('aria-label', `Search the speed of ${d.name} again`);
      search.addEventListener('click', () => SearchDevice(d.name, search));
      const actions = el('td', undefined, 'actions');
      actions.append(search);
      // Each cell names its column: a narrow screen shows the row as a card of name/value lines.
      const cell = (tag, label, text, className) => {
        const c = el(tag, text, className);
        c.dataset.label = label;
        c.setAttribute('role', tag === 'th' ? 'rowheader' : 'cell');
        return c;
      };
      tr.setAttribute('role', 'row');
      actions.setAttribute('role', 'cell');
      tr.append(cell('th', 'Name', d.name), cell('td', 'Path', d.path, 'mono'),
        cell('td', 'Speed', d.speed_code ?? 'not known', 'num'),
        cell('td', 'State', state, state === 'idle' || state === 'busy' ? 'ok' : 'failed'),
        cell('td', 'Queue', d.queue_length ?? '', 'num'), cell('td', 'Last exchange', LastText(d)), actions);
      tr.firstChild.scope = 'row';
      tr.dataset.device = d.name;
      return tr;
    }));
    $('devices-empty').hidden = devices.length > 0;
    if (focused !== null) {
      const row = [...tbody.rows].find((r) => r.dataset.device === focused);
      if (row) row.querySelector('button').focus();
    }

    // The device lists of the form and the journal's filter change only when the devices do, so
    // that a choice being made is not disturbed by a refresh.
    const names = devices.map((d) => d.name);
    SetOptions($('send-device'), names, []);
    SetOptions($('journal-device'), names, [['', 'All devices']]);
    SetStatus(`Connected; devices at ${new Date().toLocaleTimeString()}.`);
  }

  // `first`: [value, text] options before the names (e.g. "All devices").
  function SetOptions(select, names, first) {
    const wanted = [...first.map(([value]) => value), ...names];
    if ([...select.options].map((o) => o.value).join('\n') === wanted.join('\n')) return;
    const chosen = select.value;
    select.replaceChildren(...first.map(([value, text]) => {
      const option = el('option', text);
      option.value = value;
      return option;
    }), ...names.map((name) => {
      const option = el('option', name);
      option.value = name;
      return option;
    }));
    if (wanted.includes(chosen)) select.value = chosen;
  }

  async function SearchDevice(name, button) {
    button.disabled = true;
    SetStatus(`Searching the speed of ${name}…`);
    try {
      const reply = await Api('POST', `devices/${encodeURIComponent(name)}/search`);
      await RefreshDevices();
      if (reply.status !== 200) SetStatus(`Search on ${name}: ${ErrorText(reply)}`, true);
      else SetStatus(`Search on ${name}: ${reply.body && reply.body.found === false ? 'no register found' : 'done'}.`);
    } catch (e) {
      if (!(e instanceof Unauthorised)) SetStatus(`Search on ${name}: the service does not answer (${e.message}).`, true);
    } finally {
      button.disabled = false;
    }
  }

  // ---- the command form -----------------------------------------------------------------------

  let codes = [];  // [{hex, request: [{width, text}], layout}]

  async function LoadCodes() {
    const reply = await Api('GET', 'codes', { timeoutMs: kPollTimeoutMs });
    if (reply.status !== 200) throw new Error(ErrorText(reply));
    codes = ListOf(reply.body, 'codes').map((c) => ({
      hex: CodeHex(c.code),
      request: ListOf(c, 'request').map((f) => ({ width: Number(f.width), text: f.text === true })),
      layout: c.answer_layout ?? '',
    })).filter((c) => c.hex);
    const select = $('send-code');
    const chosen = select.value;
    select.replaceChildren(...codes.map((c) => {
      const option = el('option', `0x${c.hex}`);
      option.value = c.hex;
      return option;
    }));
    if (codes.some((c) => c.hex === chosen)) select.value = chosen;
    ShowFields();
  }

  function FieldLabel(info) {
    const kind = info.text ? 'text' : 'number';
    const unit = info.width === 1 ? 'byte' : 'bytes';
    return `${kind}, ${info.width} ${unit}`;
  }

  function ShowFields() {
    const code = codes.find((c) => c.hex === $('send-code').value);
    const fieldset = $('send-fields');
    for (const old of fieldset.querySelectorAll('.field')) old.remove();
    const request = code ? code.request : [];
    $('send-no-fields').hidden = request.length > 0;
    $('send-code-note').textContent = code && code.layout ? `Answer: ${code.layout}` : '';
    request.forEach((info, i) => {
      const id = `field-${i + 1}`;
      const div = el('div', undefined, 'field');
      const label = el('label', `Field ${i + 1} `);
      label.htmlFor = id;
      label.append(el('span', `(${FieldLabel(info)})`, 'kind'));
      const input = el('input');
      input.id = id;
      input.name = id;
      input.type = 'text';
      input.autocomplete = 'off';
      input.spellcheck = false;
      input.dataset.text = info.text ? '1' : '';
      if (info.text) {
        input.maxLength = info.width;  // one byte a character in the register's code page
      } else {
        input.inputMode = 'numeric';
      }
      div.append(label, input);
      fieldset.append(div);
    });
  }

  $('send-code').addEventListener('change', ShowFields);

  // The field values as JSON: numbers as numbers when they are plain decimal digits, anything else
  // as the text typed, so that the service's strict rules judge it and name what is wrong. Empty
  // fields at the end are left out, as in a parameter line.
  function FieldValues() {
    const inputs = [...$('send-fields').querySelectorAll('input')];
    const values = inputs.map((input) => {
      const v = input.value;
      if (input.dataset.text) return v;
      const n = Number(v);
      return /^[0-9]+$/.test(v) && Number.isSafeInteger(n) ? n : v;
    });
    while (values.length > 0 && values[values.length - 1] === '') values.pop();
    return values;
  }

  // A fresh key for every send; "send again" reuses the key of a send that got no answer, so the
  // service runs the command at most once.
  function NewKey() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return `console-${[...bytes].map(Hex2).join('')}`;
  }

  let unanswered = null;  // {device, body, key} of a send whose answer never came

  function ShowSummary(rows, className) {
    const dl = $('send-summary');
    dl.replaceChildren();
    for (const [name, value, cls] of rows) {
      dl.append(el('dt', name), el('dd', value, cls || ''));
    }
    $('send-result').hidden = false;
    $('send-result').className = `result ${className || ''}`;
  }

  function ShowResult(reply, key) {
    const b = reply.body || {};
    $('send-json').textContent = JSON.stringify(b, null, 2);
    if (reply.status !== 200 && reply.status !== 201) {
      const rows = [['Refused', ErrorText(reply), 'failed']];
      // Input refused is the refusal object, with the field at fault: the form points at it.
      if (Number.isInteger(b.field)) {
        rows.push(['Field', `${b.field}`, 'failed']);
        const input = document.getElementById(`field-${b.field}`);
        if (input) input.setAttribute('aria-invalid', 'true');
      }
      rows.push(['Key', key]);
      ShowSummary(rows);
      return;
    }
    const rows = [];
    rows.push(['Outcome', b.ok ? 'ok' : 'failed', b.ok ? 'ok' : 'failed']);
    rows.push(['Result', b.result ?? '']);
    if (b.code !== undefined) rows.push(['Code', `0x${CodeHex(b.code)}`]);
    if (typeof b.error_code === 'number') rows.push(['Error code', `0x${Hex2(b.error_code)}`]);
    if (b.reason) rows.push(['Reason', b.reason, 'failed']);
    if (Array.isArray(b.fields)) rows.push(['Fields', b.fields.length ? b.fields.map(FieldText).join(', ') : '(none)']);
    if (b.ms !== undefined) rows.push(['Time', `${b.ms} ms`]);
    if (b.replay) rows.push(['Replay', 'the stored result of an earlier send with this key']);
    rows.push(['Key', b.key ?? key]);
    if (b.id !== undefined) rows.push(['Journal id', b.id]);
    ShowSummary(rows);
  }

  async function Send(device, body, key) {
    const button = $('send-button');
    const retry = $('send-retry');
    button.disabled = true;
    retry.hidden = true;
    for (const input of $('send-fields').querySelectorAll('input')) input.removeAttribute('aria-invalid');
    SetStatus(`Sending 0x${body.code} to ${device}…`);
    try {
      const reply = await Api('POST', `devices/${encodeURIComponent(device)}/commands`,
        { body, headers: { 'Idempotency-Key': key } });
      unanswered = null;
      ShowResult(reply, key);
      SetStatus(`0x${body.code} on ${device}: answered.`);
      PollSoon();
    } catch (e) {
      if (e instanceof Unauthorised) return;
      // No answer: the command may or may not have run. Only the same key may send it again.
      unanswered = { device, body, key };
      retry.hidden = false;
      $('send-json').textContent = '';
      ShowSummary([['No answer', `${e.message}; the command may have been run. The journal tells.`, 'unknown'],
        ['Key', key]]);
      SetStatus('The service did not answer the send.', true);
    } finally {
      button.disabled = false;
    }
  }

  $('send-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const device = $('send-device').value;
    const code = $('send-code').value;
    if (!device || !code) {
      SetStatus('Choose a device and a command code.', true);
      return;
    }
    Send(device, { code, fields: FieldValues() }, NewKey());
  });

  $('send-retry').addEventListener('click', () => {
    if (unanswered) Send(unanswered.device, unanswered.body, unanswered.key);
  });

  // ---- the journal ----------------------------------------------------------------------------

  const journal_rows = new Map();  // id -> {tr, entry}
  let journal_last = 0;             // highest id seen
  let journal_cap = kJournalRows;   // rows kept; "Older rows" raises it
  let journal_older = null;         // the `before` of the next older page, null at the oldest
  let journal_filter = { device: '', key: '' };
  let journal_generation = 0;       // a filter change makes answers to earlier requests stale

  // The filter as query parameters ("&device=till&key=sale").
  function FilterQuery() {
    let query = '';
    if (journal_filter.device) query += `&device=${encodeURIComponent(journal_filter.device)}`;
    if (journal_filter.key) query += `&key=${encodeURIComponent(journal_filter.key)}`;
    return query;
  }

  const StateOf = (entry) => String(entry.state ?? '');

  // A journal entry's result, once it has one.
  function ResultText(entry) {
    const result = entry.result;
    if (!result || typeof result !== 'object') return '';
    const parts = [result.ok ? 'ok' : `result ${result.result}`];
    if (result.reason) parts.push(result.reason);
    return parts.join(', ');
  }

  function JournalRow(entry) {
    const id = entry.id;
    const tr = el('tr');
    tr.dataset.id = id;
    const state = StateOf(entry);
    const key = entry.key;
    const button = el('button', 'Show', 'link');
    button.type = 'button';
    // A command sent without a key cannot be asked for by key: its exchange is not to be had.
    button.setAttribute('aria-label', key ? `Show the exchange of command ${id}` : `Command ${id} has no key`);
    button.disabled = !key;
    button.addEventListener('click', () => ShowTrace(entry, tr));
    const cell = el('td');
    cell.append(button);
    const ok = entry.result && typeof entry.result === 'object' ? entry.result.ok : undefined;
    tr.append(el('td', id, 'num'), el('td', TimeText(entry.created_ms)),
      el('td', entry.device ?? ''), el('td', entry.code !== undefined ? `0x${CodeHex(entry.code)}` : ''),
      el('td', entry.status ?? state, state === 'completed' ? '' : 'unknown'),
      el('td', ResultText(entry), ok === true ? 'ok' : ok === false ? 'failed' : ''),
      el('td', key ?? '', 'mono'), cell);
    return tr;
  }

  function AddJournal(entries) {
    const tbody = $('journal').tBodies[0];
    for (const entry of entries) {
      const id = Number(entry.id);
      if (!Number.isFinite(id)) continue;
      const old = journal_rows.get(id);
      if (old && JSON.stringify(old.entry) === JSON.stringify(entry)) continue;
      const tr = JournalRow(entry);
      if (old) {
        if (old.tr.classList.contains('chosen')) tr.classList.add('chosen');
        const had_focus = old.tr.contains(document.activeElement);
        old.tr.replaceWith(tr);
        if (had_focus) tr.querySelector('button').focus();
      } else {
        // Newest first: before the first row with a smaller id.
        const next = [...journal_rows.keys()].filter((k) => k < id).sort((a, b) => b - a)[0];
        if (next !== undefined) tbody.insertBefore(tr, journal_rows.get(next).tr);
        else tbody.append(tr);
      }
      journal_rows.set(id, { tr, entry });
      journal_last = Math.max(journal_last, id);
    }
    const ids = [...journal_rows.keys()].sort((a, b) => a - b);
    const dropped = ids.slice(0, Math.max(0, ids.length - journal_cap));
    for (const id of dropped) DropJournalRow(id);
    // Rows let go at the old end can be asked for again.
    if (dropped.length > 0) journal_older = Math.min(...journal_rows.keys());
    ShowJournalState();
  }

  function ShowJournalState() {
    const empty = $('journal-empty');
    empty.hidden = journal_rows.size > 0;
    empty.textContent = journal_filter.device || journal_filter.key ? 'No command matches.' : 'No command yet.';
    $('journal-older').hidden = journal_older === null;
  }

  // A new filter: the table starts again from the newest matching rows.
  function ResetJournal() {
    ++journal_generation;
    for (const id of [...journal_rows.keys()]) DropJournalRow(id);
    journal_started = false;
    journal_last = 0;
    journal_cap = kJournalRows;
    journal_older = null;
    ShowJournalState();
  }

  function DropJournalRow(id) {
    journal_rows.get(id).tr.remove();
    journal_rows.delete(id);
  }

  // Entries shown as still in flight are asked for again, each on its own: one that completed is
  // updated, one the service took back (a command refused before it was sent) goes.
  async function RefreshInFlight() {
    const in_flight = [...journal_rows].filter(([, { entry }]) => !Settled(StateOf(entry))).map(([id]) => id);
    for (const id of in_flight.slice(0, 10)) {
      const reply = await Api('GET', `journal?since=${id - 1}&limit=1`, { timeoutMs: kPollTimeoutMs });
      if (reply.status !== 200) throw new Error(ErrorText(reply));
      const [entry] = ListOf(reply.body, 'entries');
      if (entry && Number(entry.id) === id) AddJournal([entry]);
      else if (journal_rows.has(id)) DropJournalRow(id);
    }
  }

  let journal_started = false;

  // The page before `before` (newest first) under the filter; false when a filter change came
  // meanwhile and the answer belongs to the old one.
  async function LoadOlder(before) {
    const generation = journal_generation;
    const reply = await Api('GET', `journal?before=${before}&limit=${kJournalPage}${FilterQuery()}`,
      { timeoutMs: kPollTimeoutMs });
    if (reply.status !== 200) throw new Error(ErrorText(reply));
    if (generation !== journal_generation) return false;
    const entries = ListOf(reply.body, 'entries');
    journal_cap = Math.max(journal_cap, journal_rows.size + entries.length);
    const next = reply.body ? reply.body.next_before : null;
    journal_older = typeof next === 'number' ? next : null;
    AddJournal(entries);
    return true;
  }

  async function PollJournal() {
    // A long journal is not read from its start: the page shows the newest rows, older ones on demand.
    if (!journal_started) {
      if (!await LoadOlder(kNewest)) return;
      journal_last = Math.max(0, ...journal_rows.keys());
      journal_started = true;
    }
    // Bounded: a page at a time, at most a few pages a poll, so a large backlog is taken in steps.
    const generation = journal_generation;
    for (let page = 0; page < 5; ++page) {
      const reply = await Api('GET', `journal?since=${journal_last}&limit=${kJournalPage}${FilterQuery()}`,
        { timeoutMs: kPollTimeoutMs });
      if (reply.status !== 200) throw new Error(ErrorText(reply));
      if (generation !== journal_generation) return;
      const entries = ListOf(reply.body, 'entries');
      AddJournal(entries);
      if (entries.length < kJournalPage) break;
    }
    await RefreshInFlight();
  }

  $('journal-older').addEventListener('click', async () => {
    const button = $('journal-older');
    if (journal_older === null) return;
    button.disabled = true;
    try {
      await LoadOlder(journal_older);
      SetStatus(`Journal: ${journal_rows.size} rows shown.`);
    } catch (e) {
      if (!(e instanceof Unauthorised)) SetStatus(`Older rows: the service does not answer (${e.message}).`, true);
    } finally {
      button.disabled = false;
      ShowJournalState();
    }
  });

  let filter_timer = 0;
  function ApplyFilter() {
    clearTimeout(filter_timer);
    const next = { device: $('journal-device').value, key: $('journal-key').value.trim() };
    if (next.device === journal_filter.device && next.key === journal_filter.key) return;
    journal_filter = next;
    ResetJournal();
    journal_poller.Soon(0);
  }
  $('journal-device').addEventListener('change', ApplyFilter);
  $('journal-key').addEventListener('input', () => {
    clearTimeout(filter_timer);
    filter_timer = setTimeout(ApplyFilter, kFilterDelayMs);
  });
  $('journal-filter').addEventListener('submit', (event) => {
    event.preventDefault();
    ApplyFilter();
  });

  // ---- the trace of one command ---------------------------------------------------------------

  const kDirections = { to_register: '→ register', from_register: '← register' };

  function WhatText(step) {
    const parts = [String(step.kind ?? '')];
    if (step.code !== undefined) parts.push(`code 0x${CodeHex(step.code)}`);
    if (typeof step.error_code === 'number') parts.push(`error 0x${Hex2(step.error_code)}`);
    return parts.filter(Boolean).join(', ');
  }

  function CheckText(step) {
    if (step.check_ok === true) return ['good', 'ok'];
    if (step.check_ok === false) return ['bad', 'failed'];
    return ['', ''];
  }

  async function ShowTrace(entry, tr) {
    for (const { tr: row } of journal_rows.values()) row.classList.remove('chosen');
    tr.classList.add('chosen');
    const key = entry.key;
    const id = entry.id;
    const panel = $('trace-panel');
    panel.hidden = false;
    $('trace-about').textContent = `Command ${id}, key ${key}: loading…`;
    const tbody = $('trace').tBodies[0];
    tbody.replaceChildren();
    let reply;
    try {
      reply = await Api('GET', `commands/${encodeURIComponent(key)}`, { timeoutMs: kPollTimeoutMs });
    } catch (e) {
      if (e instanceof Unauthorised) return;
      $('trace-about').textContent = `Command ${id}: the service does not answer (${e.message}).`;
      return;
    }
    if (reply.status !== 200) {
      $('trace-about').textContent = `Command ${id}: ${ErrorText(reply)}`;
      return;
    }
    const command = reply.body || {};
    const about = [`Command ${id}`, `key ${key}`];
    if (command.device) about.push(`device ${command.device}`);
    if (command.code !== undefined) about.push(`code 0x${CodeHex(command.code)}`);
    if (typeof command.line === 'string') about.push(`line ${JSON.stringify(command.line)}`);
    const state = command.status ?? command.state;
    if (state) about.push(state);
    const result = ResultText(command);
    if (result) about.push(result);
    $('trace-about').textContent = about.join(', ');
    // Blocks and control bytes as decoded; the log's own lines between them (the settings, the
    // fields, what the driver did) in its words; lines with neither bytes nor words are left out.
    const steps = ListOf(command, 'trace').filter((step) => step && (step.bytes || step.text));
    tbody.replaceChildren(...steps.map((step, i) => {
      const row = el('tr');
      const bytes = String(step.bytes ?? '');
      if (!bytes) {
        row.className = 'event';
        const line = el('td', step.text);
        line.colSpan = 4;
        row.append(el('td', i + 1, 'num'), line);
        return row;
      }
      const dir = String(step.direction ?? '');
      const [check, checkClass] = CheckText(step);
      row.append(el('td', i + 1, 'num'), el('td', kDirections[dir] ?? dir), el('td', WhatText(step)),
        el('td', check, checkClass), el('td', bytes, 'mono'));
      return row;
    }));
    $('trace-empty').hidden = steps.length > 0;
    panel.focus();
  }

  // ---- polling --------------------------------------------------------------------------------

  let polling = false;

  // One chain of polls per kind: never two requests of a kind at once, so a slow service gets no
  // pile of them; a poll asked for while one runs follows it at once.
  class Poller {
    constructor(fn, every_ms) {
      this.fn = fn;
      this.every_ms = every_ms;
      this.timer = 0;
      this.busy = false;
      this.again = false;
    }

    Soon(delay_ms = 0) {
      if (!polling) return;
      if (this.busy) {
        this.again = true;
        return;
      }
      clearTimeout(this.timer);
      this.timer = setTimeout(() => this.Run(), delay_ms);
    }

    async Run() {
      if (!polling) return;
      this.busy = true;
      this.again = false;
      try {
        if (document.visibilityState === 'visible') await this.fn();
      } catch (e) {
        if (e instanceof Unauthorised) return;
        SetStatus(`The service does not answer (${e.message}); trying again.`, true);
      } finally {
        this.busy = false;
      }
      this.Soon(this.again ? 0 : this.every_ms);
    }

    Stop() {
      clearTimeout(this.timer);
      this.again = false;
    }
  }

  const journal_poller = new Poller(() => PollJournal(), kJournalPollMs);
  const devices_poller = new Poller(() => RefreshDevices(), kDevicesPollMs);

  function StartPolling() {
    polling = true;
    journal_poller.Soon(0);
    devices_poller.Soon(kDevicesPollMs);
  }

  function StopPolling() {
    polling = false;
    journal_poller.Stop();
    devices_poller.Stop();
  }

  // After a send: its journal entry and the device's last exchange now, not at the next tick.
  function PollSoon() {
    journal_poller.Soon(0);
    devices_poller.Soon(0);
  }

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') PollSoon();
  });

  // ---- start ----------------------------------------------------------------------------------

  if (memory_token) ShowConsole();
  else ShowLogin('');
})();
