/*
 * Holds the JavaScript that links a page to the host and hands it out as text. In the page,
 * `invoke` posts a message to the WebKit handler and settles its promise from the envelope that
 * comes back: with the value, with fetched bytes, or with a rejection carrying the value. The
 * other way round, the host calls `__emit` with an event name and JSON text, and the handlers
 * registered through `listen` receive it. The "ready" message goes out once the document is parsed
 * and after both globals are defined, so a host that waits for it finds them in place.
 */
#include "host/gtk/bridge_script.hpp"

namespace lumora::host::gtk {

namespace {
// Arguments travel as JSON text (raw bytes as base64) and answers come back as JSON text in an
// envelope, so nothing depends on how WebKit converts structured values. A byte answer's
// envelope gives its size and the path it is fetched from, piece by piece (see byte_replies.hpp).
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__lumora) return;
  const channel = window.webkit.messageHandlers.host;
  const listeners = new Map();

  function base64(bytes) {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  // A byte answer, fetched piece by piece into one ArrayBuffer.
  async function fetchBytes(path, size) {
    const bytes = new Uint8Array(size);
    for (let offset = 0; offset < size;) {
      const response = await fetch(path, { cache: 'no-store',
                                           headers: { Range: 'bytes=' + offset + '-' } });
      const piece = response.status === 206 ? new Uint8Array(await response.arrayBuffer()) : null;
      if (!piece || piece.length === 0 || offset + piece.length > size) {
        throw 'the byte answer could not be read (' + response.status + ')';
      }
      bytes.set(piece, offset);
      offset += piece.length;
    }
    return bytes.buffer;
  }

  function invoke(name, args) {
    if (typeof name !== 'string') return Promise.reject('command name must be a string');
    let message;
    if (args instanceof ArrayBuffer) {
      message = { kind: 'invoke', name, bytes: base64(new Uint8Array(args)) };
    } else if (ArrayBuffer.isView(args)) {
      message = { kind: 'invoke', name,
                  bytes: base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    } else {
      message = { kind: 'invoke', name, args: JSON.stringify(args === undefined ? {} : args) };
    }
    return channel.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok && typeof answer.bytes === 'number') return fetchBytes(answer.fetch, answer.bytes);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('handler must be a function');
    let set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    const entry = { handler };
    set.add(entry);
    return () => { set.delete(entry); };
  }

  // Called by the host; '*' receives every event.
  function emit(event, payloadText) {
    const payload = JSON.parse(payloadText);
    for (const key of [event, '*']) {
      const set = listeners.get(key);
      if (!set) continue;
      for (const entry of Array.from(set)) {
        try { entry.handler({ event, payload }); } catch (e) { console.error(e); }
      }
    }
    return true;
  }

  Object.defineProperty(window, '__lumora', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__emit', { value: emit });

  const ready = () => channel.postMessage({ kind: 'ready' });
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ready, { once: true });
  } else {
    ready();
  }
})();
)JS";
} // namespace

// The view points at a constant that lives as long as the program. A second run in the same page
// returns at once, which keeps the registered listeners. Bytes are encoded in slices because each
// one becomes a call argument and engines limit those: 70000 bytes go as 32768, 32768 and 4464. An
// empty or overlong fetched piece is an error, so the fetch loop advances each time and stays
// within the buffer.
std::string_view bridge_script() { return kScript; }

} // namespace lumora::host::gtk
