// The acceptance test a user would run: Debian's noVNC client in a real browser
// opens a guest's console through consolegate, sees the remote desktop and types
// into it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startStack, stopStack, issueToken, canvasPixel, closeTo, waitFor, saveArtifact, stackOutput, existsSync,
  readFileSync, ROOT_COLOUR, VNC_PASSWORD } from './stack.mjs';

for (const tls of [false, true]) {
  test(`noVNC console through consolegate over ${tls ? 'HTTPS/WSS' : 'HTTP/WS'}`, { timeout: 120000 }, async () => {
    const stack = await startStack({ tls });
    try {
      const token = await issueToken(stack, { vmId: 100, node: 'pve1' });
      const page = await stack.browser.newPage({ viewport: { width: 800, height: 600 } });
      const query = new URLSearchParams({ host: '127.0.0.1', port: '8080', path: `?payload=${token}`,
        password: VNC_PASSWORD, encrypt: String(tls), autoconnect: 'true', resize: 'off', logging: 'warn' });
      await page.goto(`${stack.novncBase}/vnc.html?${query}`);

      await page.waitForFunction(() => document.documentElement.classList.contains('noVNC_connected'),
        null, { timeout: 30000 });
      const status = await page.locator('#noVNC_status').textContent();
      assert.match(status, tls ? /Connected \(encrypted\) to consolegate-e2e/ : /Connected \(unencrypted\)/);

      // The root window's colour, far from the xterm in the top-left corner.
      await waitFor('the remote desktop drawn', async () => closeTo(await canvasPixel(page, 600, 440), ROOT_COLOUR));

      // Keys typed in the browser reach the VNC server: the xterm runs them.
      const box = await page.locator('#noVNC_container canvas').boundingBox();
      await page.mouse.move(box.x + 40, box.y + 40);
      await page.mouse.click(box.x + 40, box.y + 40);
      await page.keyboard.type('echo typed through consolegate > proof.txt\n', { delay: 20 });
      const proof = join(stack.dir, 'proof.txt');
      await waitFor('the typed command to run', () => existsSync(proof) && readFileSync(proof, 'utf8').includes(
        'typed through consolegate'), 20000);

      await page.waitForTimeout(300);
      await page.screenshot({ path: saveArtifact(`console-${tls ? 'wss' : 'ws'}.png`) });

      // The service logged the session and relays both ways; closing the browser ends it.
      await stack.service.waitForLine('Starting VNC Proxy for 100 on pve1');
      await page.close();
      await stack.service.waitForLine('Bridge from Client to PVE closed for 100');
      await stack.service.waitForLine('\\"GET /\\" 200 0 ');
    } catch (e) {
      console.log(stackOutput(stack));
      throw e;
    } finally {
      await stopStack(stack);
    }
  });
}
