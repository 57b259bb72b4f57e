// The relay of page calls, run in the shell's isolated script world of the
// top frame at document start. It takes calls only from its own window
// (never from a frame, whose messages carry the frame as their source),
// writes the arguments as JSON text, forwards them with this frame's address
// and hands the answers back to the page. Its listeners run before any of the
// page's own and keep the shell's traffic to themselves.
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.tovekInvoke;
  if (!handler) return;
  var stringify = JSON.stringify;
  var large = new Map();
  var handover = [];
  window.addEventListener('__tovekLargeArgument', function (event) {
    event.stopImmediatePropagation();
    if (typeof event.detail === 'number') handover = [];
    handover.push(event.detail);
    if (handover.length < 3) return;
    var id = handover[0], key = handover[1], value = handover[2];
    handover = [];
    if (typeof id !== 'number' || typeof key !== 'string' || typeof value !== 'string') return;
    var entry = large.get(id) || [];
    entry.push(key, value);
    large.set(id, entry);
  }, true);
  // Answers go back as three synchronous events on this window (call id,
  // success, text); the page parses the text itself, so nothing is copied on
  // the way and no task is queued.
  var CustomEventCtor = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  function answer(id, ok, text) {
    dispatch.call(window, new CustomEventCtor('__tovekReply', { detail: id }));
    dispatch.call(window, new CustomEventCtor('__tovekReply', { detail: ok }));
    dispatch.call(window, new CustomEventCtor('__tovekReply', { detail: String(text) }));
  }
  function message(error) {
    return error && error.message !== undefined ? String(error.message) : String(error);
  }
  window.addEventListener('message', function (event) {
    var call = event.data;
    if (event.source !== window || !call || typeof call.__tovekCall !== 'number') return;
    event.stopImmediatePropagation();
    var id = call.__tovekCall;
    var payload = call.payload;
    var extra = large.get(id) || [];
    large.delete(id);
    var isObject = payload !== null && typeof payload === 'object' && !Array.isArray(payload);
    // The large strings travel beside the JSON text; the shell reads them
    // whole. One that is not well formed goes into the text instead, where
    // the shell's reader refuses its lone surrogate.
    var strings = [];
    var units = 0;
    for (var i = 0; isObject && i + 1 < extra.length; i += 2) {
      if (extra[i + 1].isWellFormed()) {
        strings.push(extra[i], extra[i + 1]);
        units += extra[i].length + extra[i + 1].length;
      } else {
        payload[extra[i]] = extra[i + 1];
      }
    }
    var sent;
    try {
      // A cycle or a value JSON cannot hold fails here, inside the page.
      var text = stringify(payload === undefined ? null : payload);
      if (typeof text !== 'string') text = 'null';
      units += text.length;
      sent = handler.postMessage({ cmd: String(call.cmd), url: location.href, args: text, strings: strings, units: units });
    } catch (error) {
      answer(id, false, message(error));
      return;
    }
    sent.then(function (reply) {
      // "1" and the answer's JSON text, or "0" and the rejection text.
      var text = String(reply);
      answer(id, text.charAt(0) === '1', text.slice(1));
    }, function (error) {
      answer(id, false, message(error));
    });
  }, true);
})();
