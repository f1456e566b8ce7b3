// What recording costs for a typical console: Debian's noVNC in headless Chromium
// works in a terminal on a real VNC server through consolegate (the browser tests'
// stack) for a while, typing a command every few seconds that fills part of the
// screen; once with recording on and once off. Prints consolegate's CPU time and,
// with recording on, the writer thread's and the recording's size, per hour.
//
//   unshare -n sh -c 'ip link set lo up; node bench/recording_cost.mjs [SECONDS]'
// (scripts/run-recording-cost does that; ports 8080, 8006, 8081 and 5942 are fixed.)
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startStack, stopStack, issueToken, canvasPixel, closeTo, waitFor, sleep, ROOT_COLOUR,
  VNC_PASSWORD } from '../tests/e2e/stack.mjs';

const seconds = Number(process.argv[2] ?? 120);
const TICKS = 100; // clock ticks per second (USER_HZ)

function cpuSeconds(statPath) {
  const fields = readFileSync(statPath, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS; // utime + stime
}

function writerThread(pid) {
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    if (readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() === 'cg-recorder') {
      return `/proc/${pid}/task/${tid}/stat`;
    }
  }
  return null;
}

// The commands an administrator might type: listings, a log tail, a status, a clear.
const COMMANDS = ['ls -la /usr/bin | tail -15', 'date', 'df -h', 'ps aux | head -12', 'uname -a', 'clear',
  'cat /etc/os-release', 'free -m', 'ls /etc | head -40 | column -c 80', 'echo done'];

async function run(recording) {
  const stack = await startStack({ recording });
  try {
    const token = await issueToken(stack, { vmId: 100, node: 'pve1' });
    const page = await stack.browser.newPage({ viewport: { width: 800, height: 600 } });
    const query = new URLSearchParams({ host: '127.0.0.1', port: '8080', path: `?payload=${token}`,
      password: VNC_PASSWORD, encrypt: 'false', autoconnect: 'true', resize: 'off', logging: 'warn' });
    await page.goto(`${stack.novncBase}/vnc.html?${query}`);
    await page.waitForFunction(() => document.documentElement.classList.contains('noVNC_connected'), null,
      { timeout: 30000 });
    await waitFor('the desktop', async () => closeTo(await canvasPixel(page, 600, 440), ROOT_COLOUR));
    const box = await page.locator('#noVNC_container canvas').boundingBox();
    await page.mouse.click(box.x + 40, box.y + 40);

    const pid = stack.service.proc.pid;
    const writer = recording ? writerThread(pid) : null;
    const cpu0 = cpuSeconds(`/proc/${pid}/stat`);
    const writer0 = writer ? cpuSeconds(writer) : 0;
    const start = Date.now();
    for (let i = 0; Date.now() - start < seconds * 1000; i++) {
      await page.keyboard.type(COMMANDS[i % COMMANDS.length] + '\n', { delay: 60 });
      await page.mouse.move(box.x + 100 + (i % 7) * 30, box.y + 200 + (i % 5) * 20, { steps: 5 });
      await sleep(3000);
    }
    const elapsed = (Date.now() - start) / 1000;
    const cpu = cpuSeconds(`/proc/${pid}/stat`) - cpu0;
    const writerCpu = writer ? cpuSeconds(writer) - writer0 : 0;
    await page.close();
    await stack.service.waitForLine('Bridge from Client to PVE closed for 100');
    await sleep(1000);
    let bytes = 0;
    if (recording) for (const f of readdirSync(stack.recordingDir)) bytes += statSync(join(stack.recordingDir, f)).size;
    return { elapsed, cpu, writerCpu, bytes };
  } finally {
    await stopStack(stack);
  }
}

const perHour = (value, elapsed) => (value * 3600) / elapsed;
const off = await run(false);
const on = await run(true);
console.log(`typical console, ${seconds} s of typing a command every ~3 s (figures per hour of console):`);
console.log(`  recording off: consolegate CPU ${perHour(off.cpu, off.elapsed).toFixed(1)} s`);
console.log(`  recording on:  consolegate CPU ${perHour(on.cpu, on.elapsed).toFixed(1)} s, of which the writer ` +
  `thread ${perHour(on.writerCpu, on.elapsed).toFixed(2)} s; recording ${(perHour(on.bytes, on.elapsed) / 1e6).toFixed(1)} MB`);
