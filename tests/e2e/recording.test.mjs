// A console recorded and played back as an auditor meets it: Debian's noVNC in a
// real browser works on a guest through consolegate with recording on; then the
// replay page, in the same browser, plays that recording with Debian's noVNC, and
// the picture it ends on is the one the live console ended on.
//
// The pictures are compared pixel by pixel: every colour channel within 8 of the
// live value, for at least 99.5 % of the pixels (the same client drawing the same
// messages in the same browser should give identical pictures; the margin only
// keeps a one-pixel cursor or JPEG rounding from failing the test).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startStack, stopStack, issueToken, canvasPixel, closeTo, waitFor, sleep, saveArtifact, stackOutput,
  existsSync, readFileSync, ROOT_COLOUR, VNC_PASSWORD, RECORDINGS_VIEWER } from './stack.mjs';

const CHANNEL_TOLERANCE = 8;
const LEAST_MATCHING = 0.995;

// The live canvas once it has stopped changing: a picture a second apart, twice the same.
async function settledCanvas(page) {
  const grab = () => page.evaluate(() => document.querySelector('#noVNC_container canvas').toDataURL('image/png'));
  let last = await grab();
  for (let i = 0; i < 15; i++) {
    await sleep(1000);
    const now = await grab();
    if (now === last) return now;
    last = now;
  }
  throw new Error('the live console never settled');
}

// Compares the replay page's canvas with a PNG picture, in the page.
function compareWith(page, pngDataUrl, tolerance) {
  return page.evaluate(async ([url, tol]) => {
    const shown = document.querySelector('#screen canvas');
    const image = new Image();
    image.src = url;
    await image.decode();
    const live = document.createElement('canvas');
    live.width = image.width;
    live.height = image.height;
    live.getContext('2d').drawImage(image, 0, 0);
    const a = live.getContext('2d').getImageData(0, 0, live.width, live.height).data;
    const result = { live: [live.width, live.height], replayed: [shown.width, shown.height], matching: 0, pixels: 0 };
    if (shown.width !== live.width || shown.height !== live.height) return result;
    const b = shown.getContext('2d').getImageData(0, 0, shown.width, shown.height).data;
    for (let i = 0; i < a.length; i += 4) {
      result.pixels += 1;
      if (Math.abs(a[i] - b[i]) <= tol && Math.abs(a[i + 1] - b[i + 1]) <= tol && Math.abs(a[i + 2] - b[i + 2]) <= tol) {
        result.matching += 1;
      }
    }
    return result;
  }, [pngDataUrl, tolerance]);
}

function assertSamePicture(result, what) {
  assert.deepEqual(result.replayed, result.live, `${what}: canvas size`);
  const share = result.matching / result.pixels;
  assert.ok(share >= LEAST_MATCHING, `${what}: only ${(share * 100).toFixed(2)} % of the pixels match`);
}

test('a console recorded through consolegate replays in the browser to the same picture', { timeout: 240000 },
  async () => {
    const stack = await startStack({ recording: true });
    try {
      // --- live: a real console, with typing ---
      const token = await issueToken(stack, { vmId: 100, node: 'pve1' });
      const live = await stack.browser.newPage({ viewport: { width: 800, height: 600 } });
      const query = new URLSearchParams({ host: '127.0.0.1', port: '8080', path: `?payload=${token}`,
        password: VNC_PASSWORD, encrypt: 'false', autoconnect: 'true', resize: 'off', logging: 'warn' });
      await live.goto(`${stack.novncBase}/vnc.html?${query}`);
      await live.waitForFunction(() => document.documentElement.classList.contains('noVNC_connected'), null,
        { timeout: 30000 });
      await waitFor('the remote desktop drawn', async () => closeTo(await canvasPixel(live, 600, 440), ROOT_COLOUR));
      const box = await live.locator('#noVNC_container canvas').boundingBox();
      await live.mouse.click(box.x + 40, box.y + 40);
      await live.keyboard.type('echo recorded through consolegate > proof.txt\n', { delay: 20 });
      const proof = join(stack.dir, 'proof.txt');
      await waitFor('the typed command to run', () => existsSync(proof) &&
        readFileSync(proof, 'utf8').includes('recorded through consolegate'), 20000);
      const livePicture = await settledCanvas(live);
      writeFileSync(saveArtifact('recording-live.png'), Buffer.from(livePicture.split(',')[1], 'base64'));
      await live.close();
      await stack.service.waitForLine('Bridge from Client to PVE closed for 100');
      const started = await stack.service.waitForLine('Recording started for 100 on pve1');
      const [name] = readdirSync(stack.recordingDir);
      assert.match(started, new RegExp(`recording=${name.replaceAll('.', '\\.')}`));

      // --- replay: the list, then the recording at 8x ---
      const context = await stack.browser.newContext({ viewport: { width: 1000, height: 900 },
        httpCredentials: RECORDINGS_VIEWER });
      const page = await context.newPage();
      await page.goto('http://127.0.0.1:8080/recordings/');
      await waitFor('the recording listed with its trailer', async () => {
        await page.reload();
        return (await page.locator('td', { hasText: 'browser closed' }).count()) === 1;
      });
      await page.locator(`a[href="play?name=${name}"]`).click();
      await page.waitForFunction(() => document.body.dataset.state === 'paused', null, { timeout: 30000 });
      const marks = await page.locator('#marks .mark.key').count();
      assert.ok(marks > 0, 'the typed keys are marked on the timeline');
      assert.ok(await page.locator('#marks .mark.pointer').count() > 0, 'the click is marked on the timeline');
      await page.selectOption('#speed', '8');
      await page.click('#play');
      await page.waitForFunction(() => document.body.dataset.state === 'ended', null, { timeout: 120000 });
      await page.screenshot({ path: saveArtifact('recording-replayed.png') });
      assertSamePicture(await compareWith(page, livePicture, CHANNEL_TOLERANCE), 'played at 8x');

      // --- a jump back to the start and forward to the end replays fast from the start ---
      const fed = await page.evaluate(() => {
        window.replay.seek(0);
        const before = window.replay.index;
        window.replay.seek(window.replay.duration);
        return before;
      });
      assert.equal(fed, 0, 'a jump back starts the client again from the beginning');
      await page.waitForFunction(() => document.body.dataset.state === 'ended', null, { timeout: 120000 });
      assertSamePicture(await compareWith(page, livePicture, CHANNEL_TOLERANCE), 'after a jump to the end');
      await context.close();
    } catch (e) {
      console.log(stackOutput(stack));
      throw e;
    } finally {
      await stopStack(stack);
    }
  });
