// The development page as a user opens it: GET /vnc makes a token and embeds the
// noVNC client, which opens the console through consolegate.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, stopStack, canvasPixel, closeTo, waitFor, saveArtifact, stackOutput,
  ROOT_COLOUR } from './stack.mjs';

// The page always loads noVNC from https://DEV_NOVNC_HOST, and browsers refuse a
// plain ws:// connection from an https page (mixed content), so the development
// page is used with the service on HTTPS (TLS_CERT set), as the demo runs it.
for (const tls of [true]) {
  test(`development page shows the remote desktop (${tls ? 'HTTPS' : 'HTTP'} service)`, { timeout: 120000 },
    async () => {
      const stack = await startStack({ tls, devMode: true, novncTls: true });
      try {
        const page = await stack.browser.newPage({ viewport: { width: 800, height: 600 } });
        const query = new URLSearchParams({ host: 'localhost', node: 'pve1', user: 'root@pam', password: 'secret',
          vm: '100' });
        await page.goto(`${tls ? 'https' : 'http'}://127.0.0.1:8080/vnc?${query}`);
        const iframe = page.locator('iframe');
        assert.match(await iframe.getAttribute('src'), /^https:\/\/127\.0\.0\.1:8443\/noVNC\/vnc\.html\?host=127\.0\.0\.1&port=8080&/);
        const frame = await (await iframe.elementHandle()).contentFrame();
        await frame.waitForFunction(() => document.documentElement.classList.contains('noVNC_connected'),
          null, { timeout: 30000 });
        await waitFor('the remote desktop drawn', async () => closeTo(await canvasPixel(frame, 600, 440), ROOT_COLOUR));
        await page.waitForTimeout(300);
        await page.screenshot({ path: saveArtifact(`dev-page-${tls ? 'https' : 'http'}.png`) });
        await stack.service.waitForLine('Generating VNC URL for 100 on localhost');
        await stack.service.waitForLine('Starting VNC Proxy for 100 on pve1');
      } catch (e) {
        console.log(stackOutput(stack));
        throw e;
      } finally {
        await stopStack(stack);
      }
    });
}
