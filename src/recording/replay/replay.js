// The replay page: reads a recording from this service and plays what the node
// sent into Debian's noVNC client, through a channel object that stands in for
// the WebSocket. What the replayed client sends goes nowhere.
import RFB from './novnc/core/rfb.js';

const CHUNK = 4 * 1024 * 1024; // what /recordings/data answers at most
const MAGIC = [0x89, 0x43, 0x47, 0x52, 0x0d, 0x0a, 0x1a, 0x0a];
const TAG_HEADER = 0x01, TAG_TRAILER = 0x02, TAG_MESSAGE = 0x10;
const FROM_BROWSER = 0x01, TEXT = 0x02, WITHHELD = 0x04;

// --- the recording format (README, "Recording consoles") -------------------------------------

export function parseRecording(bytes) {
  for (let i = 0; i < MAGIC.length; i++) {
    if (bytes[i] !== MAGIC[i]) throw new Error('not a consolegate recording');
  }
  if (bytes[8] !== 1) throw new Error(`recording format version ${bytes[8]} is not known to this page`);
  let at = 9;
  // Unsigned LEB128; times and lengths of real recordings stay far below 2^53.
  const varint = () => {
    let value = 0, scale = 1;
    for (let i = 0; i < 10 && at < bytes.length; i++) {
      const b = bytes[at++];
      value += (b & 0x7f) * scale;
      scale *= 128;
      if (!(b & 0x80)) return value;
    }
    return null;
  };
  // The next whole record, or null where the bytes end (a file cut short) or are damaged.
  const next = () => {
    const start = at;
    if (at >= bytes.length) return null;
    const tag = bytes[at++];
    const t = varint();
    const length = t === null ? null : varint();
    const withheld = (tag & 0xf8) === TAG_MESSAGE && (tag & WITHHELD) !== 0;
    if (length === null || (!withheld && bytes.length - at < length)) {
      at = start;
      return null;
    }
    const data = withheld ? new Uint8Array(0) : bytes.subarray(at, at + length);
    if (!withheld) at += length;
    return { tag, t, length, data };
  };
  const text = new TextDecoder();
  const first = next();
  if (!first || first.tag !== TAG_HEADER) throw new Error('not a consolegate recording (no header)');
  const recording = { header: JSON.parse(text.decode(first.data)), messages: [], trailer: null };
  for (let r = next(); r; r = next()) {
    if (r.tag === TAG_TRAILER) {
      recording.trailer = JSON.parse(text.decode(r.data));
      break;
    }
    if ((r.tag & 0xf8) !== TAG_MESSAGE) break;
    recording.messages.push({ t: r.t, fromBrowser: (r.tag & FROM_BROWSER) !== 0, text: (r.tag & TEXT) !== 0,
      withheld: (r.tag & WITHHELD) !== 0, data: r.data });
  }
  const last = recording.messages.length ? recording.messages[recording.messages.length - 1].t : 0;
  recording.durationMs = recording.trailer ? recording.trailer.durationMs : last;
  return recording;
}

async function fetchRecording(name, progress) {
  const parts = [];
  let offset = 0, size = null;
  for (;;) {
    const answer = await fetch(`data?name=${encodeURIComponent(name)}&offset=${offset}`, { cache: 'no-store' });
    if (!answer.ok) throw new Error(answer.status === 404 ? 'no such recording' : `the service answered ${answer.status}`);
    if (size === null) size = Number(answer.headers.get('X-Recording-Size'));
    const part = new Uint8Array(await answer.arrayBuffer());
    parts.push(part);
    offset += part.length;
    progress(offset, size);
    if (part.length < CHUNK || offset >= size) break;
  }
  const bytes = new Uint8Array(offset);
  let at = 0;
  for (const part of parts) {
    bytes.set(part, at);
    at += part.length;
  }
  return bytes;
}

// ClientCutText carries pasted text, or (extended clipboard, negative length)
// capabilities and requests that are no input; only "provide" carries text.
function pastes(data) {
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  if (view.getInt32(4) >= 0) return true;
  return data.length >= 12 && (view.getUint32(8) & (1 << 28)) !== 0;
}

// Where the browser sent input: keys, clicks (pointer buttons that changed) and clipboard text.
function inputMarks(messages) {
  const marks = [];
  let buttons = 0;
  for (const m of messages) {
    if (!m.fromBrowser || m.withheld || m.data.length === 0) continue;
    const type = m.data[0];
    if (type === 4 || type === 255) marks.push({ t: m.t, kind: 'key' });
    else if (type === 6 && m.data.length >= 8 && pastes(m.data)) marks.push({ t: m.t, kind: 'key' });
    else if (type === 5 && m.data.length >= 2) {
      if (m.data[1] !== buttons) marks.push({ t: m.t, kind: 'pointer' });
      buttons = m.data[1];
    }
  }
  return marks;
}

// --- playing ---------------------------------------------------------------------------------

// What RFB needs of a WebSocket: the node's messages arrive through deliver().
class ReplayChannel {
  constructor() {
    this.binaryType = 'arraybuffer';
    this.protocol = '';
    this.readyState = 'open';
    this.onopen = null;
    this.onmessage = null;
    this.onclose = null;
    this.onerror = null;
  }

  send() {}

  close() {
    if (this.readyState === 'closed') return;
    this.readyState = 'closed';
    if (this.onclose) this.onclose({ code: 1000, reason: '', wasClean: true });
  }

  deliver(bytes) {
    if (this.onmessage) this.onmessage({ data: bytes.slice().buffer });
  }
}

class Player {
  constructor(recording, screen, onChange) {
    this.nodeMessages = recording.messages.filter((m) => !m.fromBrowser);
    this.duration = recording.durationMs;
    this.screen = screen;
    this.onChange = onChange;
    this.speed = 1;
    this.playing = false;
    this.basePosition = 0;
    this.baseReal = 0;
    this.ended = false;
    this.restart();
    this.timer = setInterval(() => this.tick(), 15);
  }

  // A fresh client, at the very start of the recording.
  restart() {
    if (this.rfb) this.rfb.disconnect();
    this.screen.textContent = '';
    this.channel = new ReplayChannel();
    this.rfb = new RFB(this.screen, this.channel, { shared: true });
    this.rfb.viewOnly = true;
    this.rfb.scaleViewport = true;
    // The recording answers the client's authentication: any password will do.
    this.rfb.addEventListener('credentialsrequired',
      () => this.rfb.sendCredentials({ username: 'replay', password: 'replay', target: '' }));
    this.index = 0;
    this.ended = false;
  }

  position() {
    const p = this.playing ? this.basePosition + (performance.now() - this.baseReal) * this.speed : this.basePosition;
    return Math.min(p, this.duration);
  }

  setPosition(ms) {
    this.basePosition = Math.max(0, Math.min(ms, this.duration));
    this.baseReal = performance.now();
  }

  play() {
    if (this.ended || this.position() >= this.duration) this.seek(0);
    this.setPosition(this.position());
    this.playing = true;
    this.onChange();
  }

  pause() {
    this.setPosition(this.position());
    this.playing = false;
    this.onChange();
  }

  setSpeed(speed) {
    this.setPosition(this.position());
    this.speed = speed;
  }

  // Forward: the messages up to `ms` are fed at once. Backward: the client
  // starts again and replays fast from the beginning.
  seek(ms) {
    if (ms < this.position() || this.ended) this.restart();
    this.setPosition(ms);
    this.onChange();
  }

  // The client is still drawing what it had: more would only pile up.
  busy() {
    return this.rfb._flushing || this.rfb._sock.rQlen > (1 << 20);
  }

  tick() {
    const target = this.position();
    const deadline = performance.now() + 25;
    while (this.index < this.nodeMessages.length && this.nodeMessages[this.index].t <= target) {
      if (this.busy() || performance.now() > deadline) break;
      this.channel.deliver(this.nodeMessages[this.index++].data);
    }
    const done = this.index === this.nodeMessages.length && target >= this.duration && !this.busy();
    if (done && !this.ended) {
      this.ended = true;
      this.playing = false;
      this.basePosition = this.duration;
    }
    this.onChange();
  }
}

// --- the page --------------------------------------------------------------------------------

function clock(ms) {
  const s = Math.floor(ms / 1000);
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = s % 60;
  const mm = h ? String(m).padStart(2, '0') : String(m);
  return `${h ? h + ':' : ''}${mm}:${String(sec).padStart(2, '0')}`;
}

function parseClock(text) {
  const parts = text.trim().split(':').map(Number);
  if (parts.some((n) => !Number.isFinite(n) || n < 0)) return null;
  return parts.reduce((total, n) => total * 60 + n, 0) * 1000;
}

function show(state, text) {
  document.body.dataset.state = state;
  document.getElementById('status').textContent = text;
}

async function main() {
  const name = new URLSearchParams(location.search).get('name') || '';
  document.getElementById('title').textContent = name;
  show('loading', 'Loading…');
  let recording;
  try {
    const bytes = await fetchRecording(name, (have, size) => show('loading', `Loading… ${Math.round(have / 1024)} of ${Math.round(size / 1024)} KiB`));
    recording = parseRecording(bytes);
  } catch (e) {
    show('failed', `This recording cannot be played: ${e.message}`);
    return;
  }
  const h = recording.header;
  document.getElementById('facts').textContent =
    `${h.nodeUser} on ${h.node}, guest ${h.guest} (${h.virtualization}), from ${h.browser}, ` +
    `started ${h.start}, recorded by ${h.host}` +
    (recording.trailer ? `, ended: ${recording.trailer.ended.replaceAll('_', ' ')}` : ', cut short (no trailer)');

  const timeline = document.getElementById('timeline');
  const progress = document.getElementById('progress');
  const marks = document.getElementById('marks');
  const playButton = document.getElementById('play');
  const speed = document.getElementById('speed');
  const clockText = document.getElementById('clock');
  const duration = Math.max(recording.durationMs, 1);

  const seen = new Set();
  for (const mark of inputMarks(recording.messages)) {
    const at = Math.round((mark.t / duration) * 1000) / 10; // one mark per 0.1 % of the line and kind
    if (seen.has(mark.kind + at)) continue;
    seen.add(mark.kind + at);
    const tick = document.createElement('span');
    tick.className = `mark ${mark.kind}`;
    tick.style.left = `${at}%`;
    tick.title = `${mark.kind === 'key' ? 'keys' : 'click'} at ${clock(mark.t)}`;
    marks.appendChild(tick);
  }

  const player = new Player(recording, document.getElementById('screen'), () => {
    const p = player.position();
    progress.style.width = `${(p / duration) * 100}%`;
    clockText.textContent = `${clock(p)} / ${clock(recording.durationMs)}`;
    playButton.textContent = player.playing ? 'Pause' : 'Play';
    const state = player.ended ? 'ended' : player.playing ? 'playing' : 'paused';
    if (document.body.dataset.state !== state) show(state, state === 'ended' ? 'End of the recording' : '');
  });
  window.replay = player;

  playButton.disabled = false;
  playButton.addEventListener('click', () => (player.playing ? player.pause() : player.play()));
  speed.addEventListener('change', () => player.setSpeed(Number(speed.value)));
  timeline.addEventListener('click', (e) => {
    const box = timeline.getBoundingClientRect();
    player.seek(((e.clientX - box.left) / box.width) * recording.durationMs);
  });
  document.getElementById('goto').addEventListener('submit', (e) => {
    e.preventDefault();
    const ms = parseClock(document.getElementById('goto-time').value);
    if (ms !== null) player.seek(ms);
  });
  show('paused', '');
}

main();
