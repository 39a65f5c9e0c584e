// The status page: polls /api/status every 2 s and renders the snapshot with
// the same German texts as the desktop window; the buttons post to /api/*.
'use strict';

(function () {
  const POLL_MS = 2000;
  const ACTION_TEXT_MS = 4000;
  const SEP = ' \u00b7 ';
  const DASH = '\u2014';
  const RE_PAIR_QUESTION = 'Client neu koppeln?\n\n' +
    'Der Client wird vom aktuellen Konto getrennt und muss anschließend erneut gekoppelt werden.\n\n' +
    'Lokale Einstellungen wie der Download-Ordner bleiben erhalten.\n' +
    'Die Verbindung zum Server wird zurückgesetzt.\n\n' +
    'Möchtest du fortfahren?';

  const meta = (name) => document.querySelector('meta[name="' + name + '"]').content;
  const token = meta('loomcrest-token');
  const defaultPairingPage = meta('loomcrest-pairing-page');
  const $ = (id) => document.getElementById(id);

  let last = null;
  let actionText = '';
  let actionTimer = null;

  const trim = (s) => (s || '').trim();
  const pad = (n, w) => String(n).padStart(w || 2, '0');

  // Rounds to the nearest integer, an exact half to the even neighbour.
  function roundHalfEven(x) {
    const f = Math.floor(x);
    const d = x - f;
    if (d !== 0.5) return Math.round(x);
    return f % 2 === 0 ? f : f + 1;
  }

  function formatBytes(n) {
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    if (!(n > 0)) return '0 B';
    let v = n;
    let i = 0;
    while (v >= 1024 && i < 4) {
      v /= 1024;
      i++;
    }
    if (i === 0) return Math.trunc(n) + ' B';
    return (roundHalfEven(v * 10) / 10).toFixed(1) + ' ' + units[i];
  }

  function formatDurationSeconds(s) {
    if (!(s > 0)) return '';
    if (s < 60) return s + ' s';
    if (s < 3600) {
      const m = Math.floor(s / 60);
      const r = s % 60;
      return r === 0 ? m + ' min' : m + ' min ' + r + ' s';
    }
    const h = Math.floor(s / 3600);
    const m = Math.floor(s / 60) % 60;
    return m === 0 ? h + ' h' : h + ' h ' + m + ' min';
  }

  function percentOf(d) {
    if (!(d.total > 0)) return null;
    const p = Math.min(100, Math.max(0, (d.downloaded / d.total) * 100));
    return roundHalfEven(p);
  }

  function statusLine(s) {
    if (!s.paired) return trim(s.pairing_status) || 'Nicht gekoppelt';
    const d = s.active_download;
    if (d) {
      const queued = String(s.last_download_status || '').startsWith('In Warteschlange');
      const parts = [d.total > 0 || d.downloaded > 0 ? 'Download' : queued ? s.last_download_status : 'Verbinden'];
      if (trim(d.target)) parts.push(trim(d.target));
      const pct = percentOf(d);
      if (pct !== null) parts.push(pct + '%');
      if (d.speed_bps > 0) parts.push(formatBytes(Math.trunc(d.speed_bps)) + '/s');
      const eta = formatDurationSeconds(d.eta_seconds);
      if (eta) parts.push('ETA ' + eta);
      return parts.join(SEP);
    }
    if (trim(s.last_error)) return 'Fehler' + SEP + trim(s.last_error);
    if (s.connected) return 'Verbunden';
    if (s.running) return 'Verbindung wird aufgebaut';
    return 'Bereit';
  }

  function parseTime(text) {
    const t = trim(text);
    if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/i.test(t)) return null;
    const d = new Date(t);
    return isNaN(d.getTime()) ? null : d;
  }

  function formatTimestamp(text) {
    const t = trim(text);
    if (!t) return '';
    const d = parseTime(t);
    if (!d) return t;
    return pad(d.getDate()) + '.' + pad(d.getMonth() + 1) + '.' + pad(d.getFullYear(), 4) + ' ' +
      pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  function formatRemaining(text) {
    const d = parseTime(text);
    if (!d) return '';
    const ms = d.getTime() - Date.now();
    if (ms <= 0) return 'abgelaufen';
    const sec = Math.floor(ms / 1000);
    if (sec < 60) return 'noch ' + sec + ' s';
    if (sec < 3600) return 'noch ' + Math.floor(sec / 60) + ' min';
    const h = Math.floor(sec / 3600);
    const m = Math.floor(sec / 60) % 60;
    return m !== 0 ? 'noch ' + h + ' h ' + m + ' min' : 'noch ' + h + ' h';
  }

  // The pairing page with the code; null for anything but an http(s) address.
  function pairingURL(url, code) {
    let u;
    try {
      u = new URL(trim(url) || defaultPairingPage);
    } catch (e) {
      return null;
    }
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return null;
    if (trim(code)) {
      u.searchParams.set('pairing_code', trim(code));
      u.searchParams.sort();
    }
    return u.href;
  }

  function show(id, on) {
    $(id).hidden = !on;
  }

  function renderPairing(s) {
    const code = trim(s.pairing_code);
    $('pair-code').textContent = code || DASH;
    const a = formatTimestamp(s.pairing_expiry);
    const b = formatRemaining(s.pairing_expiry);
    $('pair-expiry').textContent = a && b ? 'Gültig bis ' + a + ' (' + b + ')' : a ? 'Gültig bis ' + a : 'Gültigkeit wird ermittelt \u2026';
    const link = $('pair-link');
    const href = pairingURL(s.pairing_url, code);
    if (href) link.href = href;
    else link.removeAttribute('href');
  }

  function renderDownload(d) {
    const pct = percentOf(d);
    const bar = $('progress');
    if (pct === null) bar.removeAttribute('value');
    else bar.value = Math.round(Math.min(1, Math.max(0, d.downloaded / d.total)) * 1000);
    $('file').textContent = trim(d.target);
    $('percent').textContent = pct === null ? '' : pct + '%';
    const rate = [];
    if (d.speed_bps > 0) rate.push(formatBytes(Math.trunc(d.speed_bps)) + '/s');
    const eta = formatDurationSeconds(d.eta_seconds);
    if (eta) rate.push('noch ' + eta);
    $('rate').textContent = rate.join(SEP);
  }

  function renderActions(s) {
    const busy = !!s.active_download || s.running;
    $('start').disabled = !s.paired || busy;
    $('start').textContent = s.paired && !busy && trim(s.last_error) ? 'Resume' : 'Start';
    $('pause').disabled = !s.paired || !busy;
    $('test').disabled = !s.paired;
    $('repair').disabled = !s.paired;
  }

  function render(s) {
    last = s;
    document.title = trim(s.client_name) || 'loomcrest-client';
    $('title').textContent = document.title;
    const view = !s.paired ? 'pairing' : s.active_download ? 'download' : 'idle';
    for (const id of ['pairing', 'idle', 'download']) show(id, id === view);
    if (view === 'pairing') renderPairing(s);
    if (view === 'download') renderDownload(s.active_download);
    const log = $('log');
    const text = (s.logs || []).join('\n');
    if (log.textContent !== text) {
      const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
      log.textContent = text;
      if (atEnd) log.scrollTop = log.scrollHeight;
    }
    renderActions(s);
    $('status').textContent = actionText || statusLine(s);
  }

  function setOffline(off) {
    show('offline', off);
    if (off) {
      for (const id of ['start', 'pause', 'test', 'repair']) $(id).disabled = true;
      $('status').textContent = 'Keine Verbindung zum Programm';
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
      setActionText('Keine Verbindung zum Programm');
    }
  }

  $('start').addEventListener('click', () => act('/api/start'));
  $('pause').addEventListener('click', () => act('/api/stop'));
  $('test').addEventListener('click', () => act('/api/test'));
  $('repair').addEventListener('click', () => {
    if (window.confirm(RE_PAIR_QUESTION)) act('/api/repair');
  });
  poll();
})();
