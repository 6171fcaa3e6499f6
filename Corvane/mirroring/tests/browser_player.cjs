// Drives Debian's headless Chromium through the TV browser's path: the join page, the code,
// "Watch live", and playback of the live screen. One scenario a run; prints one JSON line.
//
//   node browser_player.cjs <modules folder> <base URL> <code> <scenario> <screenshot folder>
//
// Scenarios: framed (the player's first way), batches (the framed stream refused), native
// (no media source: the browser's own HLS), ended (a 404 for "edge"), hidden (the page hidden
// while playing), failures (every "init.mp4" fails and the browser has no HLS of its own),
// noavcc (an initialization segment without "avcC": native HLS follows), zerolength and
// hugelength (the framed stream's first length is 0 or above 12 MiB: batches follow),
// badsequence (every batch names itself as the next: reconnects, then native HLS), split
// (the framed stream re-cut so that every length and fragment arrives across reads),
// retryreset and retryquick (no native HLS; "init.mp4" fails three times, the fourth attempt
// plays and its stream is then cut: after 15 s of playback the count starts again and the
// player reconnects, sooner it gives up).
'use strict';
const path = require('path');
const [modules, base, code, scenario, shots] = process.argv.slice(2);
const { chromium } = require(path.join(modules, 'playwright-core'));

const flags = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--mute-audio'];

function videoState() {
  const video = document.getElementById('screen');
  const ranges = video.buffered;
  return {
    currentTime: video.currentTime,
    bufferedEnd: ranges.length ? ranges.end(ranges.length - 1) : 0,
    paused: video.paused,
    width: video.videoWidth,
    height: video.videoHeight,
    src: video.getAttribute('src'),
    panelHidden: document.getElementById('panel').hidden,
    message: document.getElementById('message').textContent,
    watchDisabled: document.getElementById('watch').disabled,
  };
}

async function main() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: flags });
  const result = { scenario, requests: {} };
  try {
    await play(browser, result);
  } catch (error) {
    result.error = String(error && error.stack || error);
    process.exitCode = 1;
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

async function play(browser, result) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
  page.on('request', (request) => {
    const name = new URL(request.url()).pathname.split('/').pop() || '/';
    const key = name.replace(/^live-\d+\.m4s$/, 'live-N.m4s').replace(/^hls-\d+\.m4s$/, 'hls-N.m4s');
    result.requests[key] = (result.requests[key] || 0) + 1;
  });
  if (scenario === 'batches') await page.route('**/stream', (route) => route.abort());
  if (scenario === 'native') {
    await page.addInitScript(() => {
      delete window.MediaSource;
      delete window.ManagedMediaSource;
    });
  }
  if (scenario === 'ended') {
    await page.route('**/stream', (route) => route.abort());
    await page.route('**/edge', (route) => route.fulfill({ status: 404, body: 'Broadcast unavailable.' }));
  }
  if (scenario === 'failures') {
    await page.route('**/init.mp4', (route) => route.fulfill({ status: 500, body: 'no' }));
    await page.addInitScript(() => {
      const original = HTMLMediaElement.prototype.canPlayType;
      HTMLMediaElement.prototype.canPlayType = function (type) {
        return /mpegurl/i.test(type) ? '' : original.call(this, type);
      };
    });
  }

  if (scenario === 'noavcc') {
    // Only the player's own fetch: the browser's HLS playback loads the real one.
    await page.route('**/init.mp4', async (route) => {
      if (route.request().resourceType() !== 'fetch') return route.continue();
      const response = await route.fetch();
      const body = Buffer.from(await response.body());
      const at = body.indexOf('avcC');
      if (at >= 0) body.write('avcX', at);
      await route.fulfill({ response, body });
    });
  }
  if (scenario === 'zerolength' || scenario === 'hugelength') {
    const length = scenario === 'zerolength' ? 0 : 12 * 1024 * 1024 + 1;
    const body = Buffer.alloc(8);
    body.writeUInt32BE(length, 0);
    await page.route('**/stream', (route) => route.fulfill({ status: 200, contentType: 'application/octet-stream', body }));
  }
  if (scenario === 'badsequence') {
    await page.route('**/stream', (route) => route.abort());
    await page.route(/live-\d+\.m4s$/, async (route) => {
      const response = await route.fetch();
      const sequence = /live-(\d+)\.m4s$/.exec(route.request().url())[1];
      await route.fulfill({ response, headers: { ...response.headers(), 'x-corvane-next-sequence': sequence } });
    });
  }

  if (scenario === 'split' || scenario.startsWith('retry')) {
    // The framed stream through a wrapper: "split" re-cuts it at every length, a set
    // window.cutStream errors the stream being read (once).
    await page.addInitScript((split) => {
      window.splitFrames = 0;
      window.cuts = 0;
      window.cutStream = false;
      window.messages = [];
      document.addEventListener('DOMContentLoaded', () => {
        const message = document.getElementById('message');
        if (message) {
          new MutationObserver(() => window.messages.push(message.textContent))
            .observe(message, { childList: true, characterData: true, subtree: true });
        }
      });
      const original = window.fetch;
      window.fetch = async (input, init) => {
        const response = await original(input, init);
        if (!String(input).endsWith('/stream') || !response.ok || !response.body) return response;
        const reader = response.body.getReader();
        let pending = new Uint8Array(0);
        const body = new ReadableStream({
          async pull(controller) {
            if (window.cutStream) {
              window.cutStream = false;
              window.cuts += 1;
              reader.cancel().catch(() => {});
              controller.error(new TypeError('cut'));
              return;
            }
            // A pull must enqueue something (or end the stream): the stream asks again
            // only then.
            for (;;) {
              const { done, value } = await reader.read();
              if (done) {
                controller.close();
                return;
              }
              if (!split) {
                controller.enqueue(value);
                return;
              }
              const joined = new Uint8Array(pending.length + value.length);
              joined.set(pending);
              joined.set(value, pending.length);
              let at = 0;
              // Each whole frame goes out in three reads: two bytes of its length; the other
              // two with half the fragment; the rest.
              while (joined.length - at >= 4) {
                const length = new DataView(joined.buffer, at, 4).getUint32(0);
                if (length === 0 || joined.length - at < 4 + length) break;
                const half = at + 4 + (length >> 1);
                controller.enqueue(joined.slice(at, at + 2));
                controller.enqueue(joined.slice(at + 2, half));
                controller.enqueue(joined.slice(half, at + 4 + length));
                window.splitFrames += 1;
                at += 4 + length;
              }
              pending = joined.slice(at);
              if (at > 0) return;
            }
          },
          cancel(reason) {
            return reader.cancel(reason);
          },
        });
        return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
      };
    }, scenario === 'split');
  }
  if (scenario.startsWith('retry')) {
    let failed = 0;
    await page.route('**/init.mp4', (route) => {
      if (failed < 3) {
        failed += 1;
        return route.fulfill({ status: 500, body: 'no' });
      }
      return route.continue();
    });
    await page.addInitScript(() => {
      const original = HTMLMediaElement.prototype.canPlayType;
      HTMLMediaElement.prototype.canPlayType = function (type) {
        return /mpegurl/i.test(type) ? '' : original.call(this, type);
      };
    });
  }

  await page.goto(base + '/');
  result.joinTitle = await page.title();
  await page.screenshot({ path: path.join(shots, `${scenario}-join.png`) });
  await page.fill('#code', code);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  result.liveTitle = await page.title();
  result.ready = await page.textContent('#message');
  const pressed = Date.now();
  await page.click('#watch');

  if (scenario === 'ended' || scenario === 'failures') {
    const expected = scenario === 'ended'
      ? 'The broadcast has ended. Start a new one on the computer.'
      : 'Connection interrupted. Check Wi-Fi, then select Watch live to rejoin.';
    await page.waitForFunction((text) => document.getElementById('message').textContent === text, expected,
      { timeout: 30000 });
  } else {
    await page.waitForFunction(() => {
      const video = document.getElementById('screen');
      return !video.paused && video.currentTime > 0 && video.readyState >= 3;
    }, null, { timeout: 45000 }).catch(async (error) => {
      result.videoError = await page.evaluate(() => {
        const failure = document.getElementById('screen').error;
        return failure ? `${failure.code}: ${failure.message}` : null;
      });
      throw error;
    });
    result.firstFrameMs = Date.now() - pressed;
    const started = await page.evaluate(() => document.getElementById('screen').currentTime);
    await page.waitForTimeout(3000);
    // A loaded machine may hold playback back a moment: up to 7 s more for 1.5 s of it to pass.
    await page.waitForFunction((from) => document.getElementById('screen').currentTime - from > 1.5, started,
      { timeout: 7000 }).catch(() => {});
    result.advanced = (await page.evaluate(() => document.getElementById('screen').currentTime)) - started;
  }
  if (scenario === 'retryreset') {
    // The fourth attempt began within two seconds of the press: past 15 s of it, cut.
    await page.waitForTimeout(Math.max(0, pressed + 19000 - Date.now()));
    await page.evaluate(() => { window.cutStream = true; });
    await page.waitForFunction(() => {
      const video = document.getElementById('screen');
      return window.cuts === 1 && !video.paused && video.readyState >= 3 && document.getElementById('panel').hidden;
    }, null, { timeout: 45000 });
    const again = await page.evaluate(() => document.getElementById('screen').currentTime);
    await page.waitForTimeout(2000);
    result.advancedAfterCut = (await page.evaluate(() => document.getElementById('screen').currentTime)) - again;
  }
  if (scenario === 'retryquick') {
    await page.evaluate(() => { window.cutStream = true; });
    await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('Connection interrupted'),
      null, { timeout: 30000 });
  }
  if (scenario === 'split' || scenario.startsWith('retry')) {
    result.splitFrames = await page.evaluate(() => window.splitFrames);
    result.cuts = await page.evaluate(() => window.cuts);
    result.messages = await page.evaluate(() => window.messages);
  }
  if (scenario === 'hidden') {
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
  }
  result.state = await page.evaluate(videoState);
  await page.screenshot({ path: path.join(shots, `${scenario}-live.png`) });
}

main().catch((error) => {
  process.stdout.write(JSON.stringify({ scenario, error: String(error && error.stack || error) }) + '\n');
  process.exit(1);
});
