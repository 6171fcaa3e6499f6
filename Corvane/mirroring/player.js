'use strict';
// The player of the live screen in the TV's web browser. It tries three ways of playing, in
// this order: the framed fragment stream into a media-source player, batches of fragments
// fetched one after another into the same player, and the browser's own HLS playback.
(() => {
  const FETCH_TIMEOUT = 5000;
  const UPDATE_TIMEOUT = 5000;
  const READ_TIMEOUT = 4500;
  const MAX_FRAME = 12 * 1024 * 1024;
  const MAX_STEP = 4;
  const HLS_TYPE = 'application/vnd.apple.mpegurl';

  const video = document.getElementById('screen');
  const panel = document.getElementById('panel');
  const message = document.getElementById('message');
  const button = document.getElementById('watch');
  const playlist = new URL(video.dataset.playlist, location.href).href;

  let generation = 0;
  let controller = null;
  let objectURL = null;
  let receiverError = null;

  const resource = (name) => new URL(name, playlist).href;

  function status(text) {
    panel.hidden = false;
    message.textContent = text;
    button.disabled = false;
    button.focus();
  }

  function clearPlayer() {
    generation += 1;
    receiverError = null;
    if (controller) controller.abort();
    controller = null;
    video.playbackRate = 1;
    video.pause();
    video.removeAttribute('src');
    video.load();
    if (objectURL) {
      URL.revokeObjectURL(objectURL);
      objectURL = null;
    }
  }

  // One fetch with its own time-out, also ended by the attempt's abort.
  async function get(name, signal, kind) {
    const own = new AbortController();
    const stop = () => own.abort();
    const timer = setTimeout(stop, FETCH_TIMEOUT);
    signal.addEventListener('abort', stop);
    try {
      const response = await fetch(resource(name), {cache: 'no-store', signal: own.signal});
      if (response.status === 404 && (name === 'edge' || name === 'init.mp4')) throw new Error('ended');
      if (!response.ok) throw new Error('Temporary media request failure');
      if (kind === 'text') return await response.text();
      const bytes = new Uint8Array(await response.arrayBuffer());
      if (kind === 'batch') return {bytes, next: response.headers.get('X-Corvane-Next-Sequence')};
      return bytes;
    } finally {
      clearTimeout(timer);
      signal.removeEventListener('abort', stop);
    }
  }

  function find(bytes, text, from) {
    const codes = Array.from(text, (c) => c.charCodeAt(0));
    for (let i = from; i + codes.length <= bytes.length; i += 1) {
      if (codes.every((code, k) => bytes[i + k] === code)) return i;
    }
    return -1;
  }

  // The media type of the initialization segment, from its H.264 configuration record.
  function codecType(init) {
    const at = find(init, 'avcC', 4);
    if (at < 0 || at + 8 > init.length || init[at + 4] !== 1) throw new Error('codec');
    const hex = (value) => value.toString(16).padStart(2, '0');
    const profile = hex(init[at + 5]) + hex(init[at + 6]) + hex(init[at + 7]);
    const audio = find(init, 'mp4a', 0) >= 0 ? ',mp4a.40.2' : '';
    return `video/mp4; codecs="avc1.${profile}${audio}"`;
  }

  // Runs one decoder update and waits for its end.
  function update(buffer, signal, action) {
    return new Promise((resolve, reject) => {
      let timer = null;
      const finish = (failed) => {
        clearTimeout(timer);
        buffer.removeEventListener('updateend', succeed);
        buffer.removeEventListener('error', interrupt);
        buffer.removeEventListener('abort', interrupt);
        signal.removeEventListener('abort', interrupt);
        if (failed) reject(new Error('Decoder interrupted'));
        else resolve();
      };
      const succeed = () => finish(false);
      const interrupt = () => finish(true);
      buffer.addEventListener('updateend', succeed);
      buffer.addEventListener('error', interrupt);
      buffer.addEventListener('abort', interrupt);
      signal.addEventListener('abort', interrupt);
      timer = setTimeout(interrupt, UPDATE_TIMEOUT);
      try {
        action();
      } catch (error) {
        interrupt();
      }
    });
  }

  // Keeps the playhead a little behind the newest frame: a jump when far behind, 6% faster
  // when slightly late.
  function followEdge(start, end, interval) {
    if (video.seeking) return;
    const target = Math.max(0.18, Math.min(0.65, interval + 0.05));
    const lag = end - video.currentTime;
    if (video.currentTime < start || lag > Math.max(0.65, 2.5 * target)) {
      video.currentTime = Math.max(start, end - target);
      video.playbackRate = 1;
    } else if (lag > target + 0.18) {
      video.playbackRate = 1.06;
    } else if (lag < target + 0.06) {
      video.playbackRate = 1;
    }
  }

  // The framed stream: each fragment preceded by its length (4 bytes, big-endian).
  async function framed(signal, append) {
    const own = new AbortController();
    const stop = () => own.abort();
    signal.addEventListener('abort', stop);
    let timer = null;
    let reader = null;
    let delivered = 0;
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(stop, READ_TIMEOUT);
    };
    try {
      arm();
      const response = await fetch(resource('stream'), {cache: 'no-store', signal: own.signal});
      if (!response.ok || !response.body) return 'unavailable';
      reader = response.body.getReader();
      const header = new Uint8Array(4);
      let headerFill = 0;
      let fragment = null;
      let fill = 0;
      for (;;) {
        arm();
        const {done, value} = await reader.read();
        if (done) throw new Error('Receiver disconnected');
        let offset = 0;
        while (offset < value.length) {
          if (!fragment) {
            const take = Math.min(4 - headerFill, value.length - offset);
            header.set(value.subarray(offset, offset + take), headerFill);
            headerFill += take;
            offset += take;
            if (headerFill < 4) break;
            const length = header[0] * 16777216 + (header[1] << 16) + (header[2] << 8) + header[3];
            if (length === 0 || length > MAX_FRAME) throw new Error('Invalid media fragment');
            fragment = new Uint8Array(length);
            fill = 0;
            headerFill = 0;
          }
          const take = Math.min(fragment.length - fill, value.length - offset);
          fragment.set(value.subarray(offset, offset + take), fill);
          fill += take;
          offset += take;
          if (fill === fragment.length) {
            const whole = fragment;
            fragment = null;
            await append(whole);
            delivered += 1;
          }
        }
      }
    } catch (error) {
      // A browser or proxy that holds the whole body back never delivers a first frame:
      // batches work there.
      if (delivered === 0 && !signal.aborted) return 'unavailable';
      throw error;
    } finally {
      clearTimeout(timer);
      own.abort();
      signal.removeEventListener('abort', stop);
      if (reader) {
        try {
          reader.releaseLock();
        } catch (error) {
          // already released
        }
      }
    }
  }

  async function follow(id, source, signal) {
    const init = await get('init.mp4', signal);
    const type = codecType(init);
    if (!MediaSource.isTypeSupported(type)) throw new Error('codec');
    const buffer = source.addSourceBuffer(type);
    await update(buffer, signal, () => buffer.appendBuffer(init));
    let lastEnd = null;
    const append = async (bytes) => {
      if (id !== generation || signal.aborted) return;
      await update(buffer, signal, () => buffer.appendBuffer(bytes));
      const ranges = buffer.buffered;
      if (!ranges.length) return;
      const start = ranges.start(ranges.length - 1);
      const end = ranges.end(ranges.length - 1);
      const interval = lastEnd === null ? 0 : Math.max(0, end - lastEnd);
      lastEnd = end;
      followEdge(start, end, interval);
      if (video.currentTime - ranges.start(0) > 12) {
        await update(buffer, signal, () => buffer.remove(0, video.currentTime - 6));
      }
    };
    if (typeof ReadableStream !== 'undefined' && 'body' in Response.prototype) {
      await framed(signal, append);
    }
    const edge = await get('edge', signal, 'text');
    if (!/^[0-9]+$/.test(edge)) throw new Error('Invalid live position');
    let sequence = Number(edge);
    while (id === generation && !signal.aborted) {
      const batch = await get(`live-${sequence}.m4s`, signal, 'batch');
      const next = batch.next !== null && /^[0-9]+$/.test(batch.next) ? Number(batch.next) : NaN;
      if (!Number.isSafeInteger(next) || next <= sequence || next > sequence + MAX_STEP) {
        throw new Error('Invalid fragment sequence');
      }
      await append(batch.bytes);
      sequence = next;
    }
  }

  function nativePlayback(id) {
    if (id !== generation) return;
    if (!video.canPlayType(HLS_TYPE)) {
      clearPlayer();
      status('This browser cannot play the live stream. Choose Paired VLC or VLC Browse on the computer.');
      return;
    }
    receiverError = null;
    if (controller) controller.abort();
    // Detach the media source first: reloading drops its pending events, so a late error of
    // the media source is not taken for a failure of the browser's own playback.
    video.removeAttribute('src');
    video.load();
    if (objectURL) {
      URL.revokeObjectURL(objectURL);
      objectURL = null;
    }
    video.src = playlist;
    const playing = video.play();
    if (playing) {
      playing.catch(() => {
        if (id !== generation) return;
        video.controls = true;
        status('Press Watch live to start playback.');
      });
    }
  }

  function recover(id, attempt, began, attemptController, error) {
    if (id !== generation || attemptController.signal.aborted) return;
    const name = error && error.message;
    if (name === 'ended') {
      clearPlayer();
      status('The broadcast has ended. Start a new one on the computer.');
      return;
    }
    if (name === 'codec') {
      nativePlayback(id);
      return;
    }
    const retry = Date.now() - began > 15000 ? 1 : attempt + 1;
    if (retry <= 3) {
      clearPlayer();
      const waiting = generation;
      status('Reconnecting to your computer…');
      setTimeout(() => {
        if (waiting === generation && !document.hidden) start(retry);
      }, 250 * retry);
      return;
    }
    if (video.canPlayType(HLS_TYPE)) {
      nativePlayback(id);
      return;
    }
    clearPlayer();
    status('Connection interrupted. Check Wi-Fi, then select Watch live to rejoin.');
  }

  function start(attempt) {
    clearPlayer();
    const id = generation;
    status(attempt > 0 ? 'Rejoining the live screen…' : 'Connecting to your computer…');
    button.disabled = true;
    if (!document.fullscreenElement && document.documentElement.requestFullscreen) {
      document.documentElement.requestFullscreen().catch(() => {});
    }
    if (!window.MediaSource || !window.AbortController) {
      nativePlayback(id);
      return;
    }
    const attemptController = new AbortController();
    controller = attemptController;
    const source = new MediaSource();
    const began = Date.now();
    const fail = (error) => recover(id, attempt, began, attemptController, error);
    receiverError = () => fail(new Error('Decoder interrupted'));
    source.addEventListener('sourceopen', () => {
      follow(id, source, attemptController.signal).catch(fail);
    }, {once: true});
    objectURL = URL.createObjectURL(source);
    video.src = objectURL;
    // Called within the press, before any fetch, so the browser lets it play.
    const playing = video.play();
    if (playing) {
      playing.catch(() => {
        if (id === generation && video.paused) video.controls = true;
      });
    }
  }

  button.addEventListener('click', () => start(0));
  video.addEventListener('playing', () => {
    panel.hidden = true;
  });
  video.addEventListener('error', () => {
    if (receiverError) {
      receiverError();
    } else if (video.getAttribute('src') === playlist) {
      clearPlayer();
      status('The broadcast ended or this TV could not decode it. Check Corvane on the computer.');
    }
  });
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) return;
    clearPlayer();
    status('Select Watch live to rejoin the current broadcast.');
  });
  window.addEventListener('pagehide', () => clearPlayer());
})();
