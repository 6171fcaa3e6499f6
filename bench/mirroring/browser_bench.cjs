// One run of the TV browser bench in headless Chromium: joins the live screen (or opens a plain
// HLS playlist), then samples the player for a while. Prints one JSON line.
//
//   node browser_bench.cjs <modules folder> <mode> <base URL> <code or playlist> <seconds>
//
// Modes: framed (the player's first way), batches (the framed stream refused), plain (a
// playlist of ffmpeg's own HLS, played by the browser itself). Figures: the time from the
// press (or from setting the source) to the first frame; the player's lag, as buffer end minus
// playhead and as now minus the clock code read from the picture (tests/support/ClockCode.h);
// batch requests a second; reconnects (attempts after the first).
'use strict';
const path = require('path');
const [modules, mode, base, codeOrPlaylist, secondsText] = process.argv.slice(2);
const seconds = Number(secondsText);
const { chromium } = require(path.join(modules, 'playwright-core'));

const flags = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--mute-audio', '--autoplay-policy=no-user-gesture-required'];

// In the page: the player's lag and the clock code's age in the picture now shown.
function sample() {
  const video = document.getElementById('screen');
  const ranges = video.buffered;
  const result = { lag: ranges.length ? ranges.end(ranges.length - 1) - video.currentTime : null, clock: null };
  if (!video.videoWidth) return result;
  const canvas = window.benchCanvas || (window.benchCanvas = document.createElement('canvas'));
  canvas.width = 512;
  canvas.height = 16;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(video, 0, 0, 512, 16, 0, 0, 512, 16);
  const pixels = context.getImageData(0, 0, 512, 16).data;
  let value = 0;
  for (let bit = 0; bit < 32; bit += 1) {
    const at = (8 * 512 + bit * 16 + 8) * 4;
    const level = 0.299 * pixels[at] + 0.587 * pixels[at + 1] + 0.114 * pixels[at + 2];
    if (level > 80 && level < 176) return result;
    value = value * 2 + (level >= 176 ? 1 : 0);
  }
  const age = (Date.now() % 4294967296) - value;
  if (age >= 0 && age < 60000) result.clock = age / 1000;
  return result;
}

function percentile(values, share) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * share))];
}

async function main() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: flags });
  const result = { mode, requests: {} };
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
    page.on('request', (request) => {
      const name = new URL(request.url()).pathname.split('/').pop() || '/';
      const key = name.replace(/^live-\d+\.m4s$/, 'live-N.m4s').replace(/^hls-\d+\.m4s$/, 'hls-N.m4s')
        .replace(/^index\d+\.m4s$/, 'segment.m4s');
      result.requests[key] = (result.requests[key] || 0) + 1;
    });
    if (mode === 'batches') await page.route('**/stream', (route) => route.abort());
    // The player's status texts, to tell a reconnect and its cause.
    await page.addInitScript(() => {
      window.benchMessages = [];
      window.benchErrors = [];
      document.addEventListener('DOMContentLoaded', () => {
        const message = document.getElementById('message');
        if (message) {
          new MutationObserver(() => window.benchMessages.push(`${Date.now()} ${message.textContent}`))
            .observe(message, { childList: true, characterData: true, subtree: true });
        }
      });
    });
    page.on('requestfailed', (request) => {
      result.failedRequests = result.failedRequests || [];
      if (result.failedRequests.length < 10) {
        result.failedRequests.push(`${new URL(request.url()).pathname.split('/').pop()}: ${request.failure().errorText}`);
      }
    });

    let began;
    if (mode === 'plain') {
      await page.goto(base + '/');
      await page.setContent('<video id="screen" muted autoplay playsinline></video>');
      began = Date.now();
      await page.evaluate((playlist) => {
        const video = document.getElementById('screen');
        video.src = playlist;
        video.play().catch(() => {});
      }, base + '/' + codeOrPlaylist);
    } else {
      await page.goto(base + '/');
      await page.fill('#code', codeOrPlaylist);
      await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
      began = Date.now();
      await page.click('#watch');
    }
    await page.waitForFunction(() => {
      const video = document.getElementById('screen');
      return !video.paused && video.currentTime > 0 && video.readyState >= 3;
    }, null, { timeout: 60000 });
    result.firstFrameMs = Date.now() - began;
    const startRequests = { ...result.requests };

    const lags = [];
    const clocks = [];
    const sampling = Date.now();
    while (Date.now() - sampling < seconds * 1000) {
      await page.waitForTimeout(250);
      const { lag, clock } = await page.evaluate(sample);
      if (lag !== null) lags.push(lag);
      if (clock !== null) clocks.push(clock);
    }
    const elapsed = (Date.now() - sampling) / 1000;
    const during = (key) => (result.requests[key] || 0) - (startRequests[key] || 0);
    result.samples = lags.length;
    result.clockSamples = clocks.length;
    result.lagP50 = percentile(lags, 0.5);
    result.lagP95 = percentile(lags, 0.95);
    result.clockP50 = percentile(clocks, 0.5);
    result.clockP95 = percentile(clocks, 0.95);
    result.batchesPerSecond = during('live-N.m4s') / elapsed;
    result.reconnects = mode === 'plain' ? 0 : Math.max(0, (result.requests['init.mp4'] || 0) - 1);
    result.messages = await page.evaluate(() => window.benchMessages || []);
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((error) => {
  process.stdout.write(JSON.stringify({ mode, error: String(error && error.stack || error) }) + '\n');
  process.exit(1);
});
