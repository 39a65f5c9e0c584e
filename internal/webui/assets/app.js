// The status page: polls /api/status every 2 s and shows the lines the
// program rendered for it (the same texts as the desktop window); the buttons
// post to /api/*.
'use strict';

(function () {
  const POLL_MS = 2000;
  const ACTION_TEXT_MS = 4000;
  const meta = (name) => document.querySelector('meta[name="' + name + '"]').content;
  const token = meta('loomcrest-token');
  const rePairQuestion = meta('loomcrest-repair-question');
  const unreachable = meta('loomcrest-unreachable');
  const $ = (id) => document.getElementById(id);

  let last = null;
  let actionText = '';
  let actionTimer = null;

  const trim = (s) => (s || '').trim();

  function show(id, on) {
    $(id).hidden = !on;
  }

  // Every text comes rendered in the answer's "view"; the page only shows it.
  function renderPairing(v) {
    $('pair-code').textContent = v.pairing_code;
    $('pair-expiry').textContent = v.pairing_expiry;
    const link = $('pair-link');
    if (v.pairing_link) link.href = v.pairing_link;
    else link.removeAttribute('href');
  }

  function setBar(bar, progress) {
    if (progress === null) bar.removeAttribute('value');
    else bar.value = progress;
  }

  // One download keeps the large layout; several get one uniform row each,
  // in start order.
  function renderDownload(v) {
    const several = v.downloads.length > 1;
    show('single', !several);
    if (!several) {
      setBar($('progress'), v.progress);
      $('file').textContent = v.file;
      $('percent').textContent = v.percent;
      $('amount').textContent = v.downloads.length ? v.downloads[0].amount : '';
      $('rate').textContent = v.rate;
    }
    renderRows(several ? v.downloads : []);
  }

  function renderRows(rows) {
    const list = $('downloads');
    while (list.children.length > rows.length) list.lastChild.remove();
    while (list.children.length < rows.length) {
      const li = document.createElement('li');
      li.append(document.createElement('p'), document.createElement('progress'), document.createElement('p'));
      li.children[0].className = 'file';
      li.children[1].max = 1000;
      li.children[2].className = 'rate';
      list.append(li);
    }
    rows.forEach((d, i) => {
      const [file, bar, rate] = list.children[i].children;
      file.textContent = d.percent ? d.file + ' ' + d.percent : d.file;
      setBar(bar, d.progress);
      rate.textContent = [d.amount, d.rate].filter((t) => t).join(' \u00b7 ');
    });
  }

  // The downloads that ended, newest first; a failure's line carries its reason.
  function renderRecent(lines) {
    show('recent-box', lines.length > 0);
    const list = $('recent');
    while (list.children.length > lines.length) list.lastChild.remove();
    while (list.children.length < lines.length) list.append(document.createElement('li'));
    lines.forEach((r, i) => {
      const li = list.children[i];
      li.textContent = r.text;
      li.className = r.reason ? 'failed' : '';
    });
  }

  function renderActions(s, v) {
    const busy = !!s.active_download || s.running;
    $('start').disabled = !s.paired || busy;
    $('start').textContent = v.start_label;
    $('pause').disabled = !s.paired || !busy;
    $('test').disabled = !s.paired;
    $('repair').disabled = !s.paired;
  }

  function render(s) {
    last = s;
    const v = s.view;
    document.title = v.title;
    $('title').textContent = v.title;
    const view = !s.paired ? 'pairing' : s.active_download ? 'download' : 'idle';
    for (const id of ['pairing', 'idle', 'download']) show(id, id === view);
    if (view === 'pairing') renderPairing(v);
    if (view === 'download') renderDownload(v);
    renderRecent(s.paired ? v.recent || [] : []);
    $('proxy').textContent = v.proxy;
    const log = $('log');
    const text = (s.logs || []).join('\n');
    if (log.textContent !== text) {
      const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
      log.textContent = text;
      if (atEnd) log.scrollTop = log.scrollHeight;
    }
    renderActions(s, v);
    $('status').textContent = actionText || v.status;
  }

  function setOffline(off) {
    show('offline', off);
    if (off) {
      for (const id of ['start', 'pause', 'test', 'repair']) $(id).disabled = true;
      $('status').textContent = unreachable;
    }
  }

  function setActionText(text) {
    actionText = trim(text);
    if (actionTimer) clearTimeout(actionTimer);
    actionTimer = setTimeout(() => {
      actionText = '';
      if (last) render(last);
    }, ACTION_TEXT_MS);
    if (actionText) $('status').textContent = actionText;
  }

  async function poll() {
    try {
      const r = await fetch('/api/status', { cache: 'no-store', credentials: 'same-origin' });
      if (!r.ok) throw new Error('status ' + r.status);
      const s = await r.json();
      setOffline(false);
      render(s);
    } catch (e) {
      setOffline(true);
    } finally {
      setTimeout(poll, POLL_MS);
    }
  }

  async function act(path) {
    try {
      const r = await fetch(path, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', 'X-Loomcrest-Token': token },
        body: '{}',
      });
      const answer = await r.json();
      setActionText(answer.message || answer.error || '');
    } catch (e) {
      setActionText(unreachable);
    }
  }

  $('start').addEventListener('click', () => act('/api/start'));
  $('pause').addEventListener('click', () => act('/api/stop'));
  $('test').addEventListener('click', () => act('/api/test'));
  $('repair').addEventListener('click', () => {
    if (window.confirm(rePairQuestion)) act('/api/repair');
  });
  poll();
})();
