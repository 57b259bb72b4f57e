// The relay of page calls, run in the shell's isolated script world of the
// top frame at document start. The page's function hands it each call as
// synchronous events on this window: only a script with the page's own
// access to this window can dispatch them (a frame of another origin cannot),
// and such a script could call the page's function anyway. The relay
// forwards the call with this frame's address, which the page cannot change,
// and hands the answer back the same way. Its listeners run before any of
// the page's own and keep the shell's traffic to themselves.
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.tovekInvoke;
  if (!handler) return;
  var SMALL = 65536;
  var CustomEventCtor = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  // The answer, one text: the call id, ":", then "1" and the answer's JSON
  // text or "0" and the rejection text. The page parses the text itself.
  // Answers go out in one event object, set anew each time, as the page's
  // calls do; an answer given while another is being dispatched gets its own.
  var initCustomEvent = CustomEventCtor.prototype.initCustomEvent;
  var replyEvent = initCustomEvent ? new CustomEventCtor('__tovekReply') : null;
  var answering = false;
  function answer(id, reply) {
    var detail = id + ':' + reply;
    if (!replyEvent || answering) {
      dispatch.call(window, new CustomEventCtor('__tovekReply', { detail: detail }));
      return;
    }
    answering = true;
    try {
      initCustomEvent.call(replyEvent, '__tovekReply', false, false, detail);
      dispatch.call(window, replyEvent);
    } finally {
      answering = false;
    }
  }
  function message(error) {
    return error && error.message !== undefined ? String(error.message) : String(error);
  }
  // A whole number that the page's counter can give, or NaN.
  var ID = /^[1-9][0-9]{0,15}$/;
  function callId(text) {
    return ID.test(text) ? Number(text) : NaN;
  }

  // Large strings of the next call, each as three events: call id, key,
  // value. They come right before their call and belong to it alone.
  var NONE = [];
  var large = { id: null, strings: NONE };
  var group = [];
  window.addEventListener('__tovekLargeArgument', function (event) {
    event.stopImmediatePropagation();
    if (typeof event.detail === 'number') group = [];
    group.push(event.detail);
    if (group.length < 3) return;
    var id = group[0], key = group[1], value = group[2];
    group = [];
    if (typeof id !== 'number' || typeof key !== 'string' || typeof value !== 'string') return;
    if (large.id !== id) large = { id: id, strings: [] };
    large.strings.push(key, value);
  }, true);

  // A call, one text: "id:length:name" (the length of the name in UTF-16
  // units) followed by the arguments' JSON text.
  window.addEventListener('__tovekCall', function (event) {
    event.stopImmediatePropagation();
    var detail = event.detail;
    if (typeof detail !== 'string') return;
    var first = detail.indexOf(':');
    var second = first < 0 ? -1 : detail.indexOf(':', first + 1);
    var id = first < 0 ? NaN : callId(detail.slice(0, first));
    var length = second < 0 ? NaN : Number(detail.slice(first + 1, second));
    if (id !== id) return;
    var strings = large.id === id ? large.strings : NONE;
    if (large.id !== null) large = { id: null, strings: NONE };
    if (!(length >= 0 && length <= detail.length - second - 1 && length % 1 === 0)) {
      answer(id, '0the call is not readable');
      return;
    }
    var cmd = detail.slice(second + 1, second + 1 + length);
    var text = detail.slice(second + 1 + length);
    // The shell reads every string whole; one with a lone surrogate has no
    // such reading. The page's own function never sends one: its JSON text
    // escapes them and it keeps such large strings in that text. The shell
    // refuses an oversized call by the count of UTF-16 units before it
    // copies anything; no UTF-8 text is shorter.
    // Each large value's own length goes beside it: the shell keeps the
    // buffer it reads an ASCII value into only when that buffer is provably
    // the whole value.
    var units = text.length;
    var whole = cmd.isWellFormed() && text.isWellFormed();
    var lengths = strings.length === 0 ? NONE : [];
    for (var i = 0; whole && i < strings.length; i++) {
      whole = strings[i].isWellFormed();
      units += strings[i].length;
      if (i % 2 === 1) lengths.push(strings[i].length);
    }
    if (!whole) {
      answer(id, '0the call holds a string that is not well formed');
      return;
    }
    var url = location.href;
    var sent;
    try {
      // A small call travels as one text, "name\naddress\narguments", which
      // crosses to the shell far faster than an object; the others (large
      // strings beside the text, a long text, a line break in the name) as
      // an object whose size the shell checks before it reads anything.
      if (strings.length === 0 && text.length < SMALL && cmd.indexOf('\n') < 0 && url.indexOf('\n') < 0)
        sent = handler.postMessage(cmd + '\n' + url + '\n' + text);
      else
        sent = handler.postMessage({ cmd: cmd, url: url, args: text, strings: strings, lengths: lengths, units: units });
    } catch (error) {
      answer(id, '0' + message(error));
      return;
    }
    sent.then(function (reply) {
      answer(id, String(reply));
    }, function (error) {
      answer(id, '0' + message(error));
    });
  }, true);
})();
