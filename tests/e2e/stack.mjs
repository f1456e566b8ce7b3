// The whole console stack on loopback, for the browser tests: a real VNC server
// (Xvnc) with a coloured root window and an xterm, pve-sim bridging consoles to
// it, consolegate, a host for the noVNC client, and headless Chromium.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, existsSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import https from 'node:https';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '..', '..');
export const build = resolve(process.env.CONSOLEGATE_BUILD ?? join(repo, 'build'));
export const artifacts = join(here, 'artifacts');

export const ROOT_COLOUR = [0x33, 0x66, 0xcc];
export const SIGN_KEY = 'e2e-test-key-0123456789abcdefghi'; // 32 bytes: AES-256; a throwaway test key
export const VNC_PASSWORD = 'vncpass1';
const DISPLAY_NUMBER = 42;
const VNC_PORT = 5900 + DISPLAY_NUMBER;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, predicate, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function portOpen(port) {
  return new Promise((res) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); res(true); });
    s.once('error', () => res(false));
  });
}

// A child process whose output is kept line by line.
class Child {
  constructor(name, cmd, args, options = {}) {
    this.name = name;
    this.lines = [];
    this.proc = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      let rest = '';
      stream.on('data', (chunk) => {
        rest += chunk.toString();
        const parts = rest.split('\n');
        rest = parts.pop();
        this.lines.push(...parts);
      });
    }
    this.exited = new Promise((r) => this.proc.once('exit', r));
  }
  async waitForLine(text, timeoutMs = 15000) {
    return waitFor(`${this.name}: ${text}`, () => this.lines.find((l) => l.includes(text)), timeoutMs);
  }
  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      await Promise.race([this.exited, sleep(3000)]);
      if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGKILL');
    }
  }
}

function certificateFor(dir) {
  const cert = join(dir, 'server.pem');
  const key = join(dir, 'server-key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
  return { cert, key };
}

function pveRequest(port, ca, method, path, { body, headers = {} } = {}) {
  return new Promise((res, rej) => {
    const req = https.request({ host: '127.0.0.1', port, method, path, ca, servername: 'localhost',
      headers: { ...headers, ...(body ? { 'Content-Type': 'application/x-www-form-urlencoded' } : {}) } }, (resp) => {
      let data = '';
      resp.on('data', (c) => { data += c; });
      resp.on('end', () => res({ status: resp.statusCode, body: data }));
    });
    req.on('error', rej);
    if (body) req.write(body);
    req.end();
  });
}

export const RECORDINGS_VIEWER = { username: 'auditor', password: 'e2e-viewer-password' };

export async function startStack({ tls = false, devMode = false, novncTls = false, recording = false } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'consolegate-e2e-'));
  const children = [];
  const env = { PATH: process.env.PATH, HOME: dir };
  const stack = { dir, children, tls };
  try {
    // The VNC server: a private display with a password, a coloured root window and an xterm.
    const passwd = join(dir, 'vncpasswd');
    writeFileSync(passwd, execFileSync('vncpasswd', ['-f'], { input: VNC_PASSWORD + '\n' }));
    const xvnc = new Child('Xvnc', 'Xvnc', [`:${DISPLAY_NUMBER}`, '-geometry', '640x480', '-depth', '24',
      '-rfbport', String(VNC_PORT), '-localhost', '-SecurityTypes', 'VncAuth', '-PasswordFile', passwd,
      '-desktop', 'consolegate-e2e', '-nolisten', 'tcp', '-AlwaysShared'], { env });
    children.push(xvnc);
    await waitFor('Xvnc', () => portOpen(VNC_PORT));
    const x = { env: { ...env, DISPLAY: `:${DISPLAY_NUMBER}` } };
    execFileSync('xsetroot', ['-solid', '#3366cc'], x);
    children.push(new Child('xterm', 'xterm', ['-geometry', '60x12+0+0', '-bg', 'white', '-fg', 'black',
      '-e', 'bash', '--norc', '--noprofile'], { ...x, cwd: dir }));

    // The Proxmox node, bridging every console to the VNC server.
    const pveCert = join(dir, 'pve-sim.pem');
    const pve = new Child('pve-sim', join(build, 'pve-sim'), ['--port', '8006', '--user', 'root@pam:secret',
      '--vnc', `127.0.0.1:${VNC_PORT}`, '--write-cert', pveCert, '--log'], { env });
    children.push(pve);
    await pve.waitForLine('pve-sim listening on');
    stack.pve = pve;
    stack.pveCa = readFileSync(pveCert);

    // consolegate, trusting the node's certificate through the standard OpenSSL setting.
    const serviceEnv = { ...env, JWT_SIGN_KEY: SIGN_KEY, SSL_CERT_FILE: pveCert };
    if (tls) {
      const { cert, key } = certificateFor(dir);
      Object.assign(serviceEnv, { TLS_CERT: cert, TLS_KEY: key });
    }
    if (devMode) Object.assign(serviceEnv, { DEV_MODE: 'true', DEV_NOVNC_HOST: '127.0.0.1:8443',
      DEV_VNC_PASSWORD: VNC_PASSWORD });
    if (recording) {
      stack.recordingDir = join(dir, 'recordings');
      Object.assign(serviceEnv, { RECORDING_DIR: stack.recordingDir, RECORDINGS_USERNAME: RECORDINGS_VIEWER.username,
        RECORDINGS_PASSWORD: RECORDINGS_VIEWER.password });
    }
    const service = new Child('consolegate', join(build, 'consolegate'), [], { env: serviceEnv, cwd: dir });
    children.push(service);
    await service.waitForLine('Start listening on port 8080');
    await waitFor('consolegate', () => portOpen(8080));
    stack.service = service;

    // The noVNC client's files.
    const hostArgs = [join(repo, 'tools', 'novnc-host.py'), '--port', novncTls ? '8443' : '8081'];
    if (novncTls) {
      mkdirSync(join(dir, 'novnc'), { recursive: true });
      const { cert, key } = certificateFor(join(dir, 'novnc'));
      hostArgs.push('--cert', cert, '--key', key);
    }
    const novnc = new Child('novnc-host', '/usr/bin/python3', hostArgs, { env });
    children.push(novnc);
    await novnc.waitForLine('noVNC at');
    stack.novncBase = novncTls ? 'https://127.0.0.1:8443/noVNC' : 'http://127.0.0.1:8081/noVNC';

    stack.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--ignore-certificate-errors'],
    });
    return stack;
  } catch (e) {
    await stopStack(stack);
    throw e;
  }
}

// Asks the node for a VNC ticket the way an issuing application does, and seals
// the console record into a payload token with our own envelope and signature.
export async function issueToken(stack, { vmId = 100, node = 'pve1' } = {}) {
  const login = await pveRequest(8006, stack.pveCa, 'POST', '/api2/json/access/ticket',
    { body: 'username=root%40pam&password=secret' });
  const { ticket, CSRFPreventionToken } = JSON.parse(login.body).data;
  const proxy = await pveRequest(8006, stack.pveCa, 'POST', `/api2/json/nodes/${node}/qemu/${vmId}/vncproxy`,
    { headers: { Cookie: `PVEAuthCookie=${encodeURIComponent(ticket)}`, CSRFPreventionToken } });
  const vnc = JSON.parse(proxy.body).data;
  const record = JSON.stringify({ virtualization: 'qemu', vmId, vncProxyPort: String(vnc.port),
    vncProxyTicket: vnc.ticket, nodeName: node, nodeUser: 'root@pam', NodePort: 8006, nodeUrl: 'localhost',
    nodePassword: 'secret' });
  return execFileSync(join(build, 'issue-token'), [], { input: record, env: { JWT_SIGN_KEY: SIGN_KEY } })
    .toString().trim();
}

// Reads a pixel of the noVNC canvas (framebuffer coordinates).
export async function canvasPixel(frame, x, y) {
  return frame.evaluate(([px, py]) => {
    const canvas = document.querySelector('#noVNC_container canvas') ?? document.querySelector('canvas');
    return Array.from(canvas.getContext('2d').getImageData(px, py, 1, 1).data.slice(0, 3));
  }, [x, y]);
}

export function closeTo(actual, expected, tolerance = 8) {
  return actual.every((v, i) => Math.abs(v - expected[i]) <= tolerance);
}

// What every process of the stack wrote, for a failing test's report.
export function stackOutput(stack) {
  return stack.children.map((c) => `--- ${c.name}\n${c.lines.slice(-40).join('\n')}`).join('\n');
}

export async function stopStack(stack) {
  if (stack.browser) await stack.browser.close().catch(() => {});
  for (const child of [...stack.children].reverse()) await child.stop();
}

export function saveArtifact(name) {
  mkdirSync(artifacts, { recursive: true });
  return join(artifacts, name);
}

export { existsSync, readFileSync };
