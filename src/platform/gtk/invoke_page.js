// The page's side of page calls, run in the page's own world at document
// start, in the top frame only: defines window.__TOVEK_INVOKE__(cmd, args),
// which gives a promise that the shell settles. A call goes to the relay in
// the isolated world as a synchronous event on this window, and its answer
// comes back the same way: strings and numbers pass between script worlds as
// the same values, so nothing is cloned or queued on the way.
(function () {
  if (Object.prototype.hasOwnProperty.call(window, '__TOVEK_INVOKE__')) return;
  var pending = new Map();
  var next = 1;
  var PromiseCtor = Promise;
  var CustomEventCtor = CustomEvent;
  var StringCtor = String;
  var TypeErrorCtor = TypeError;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var hasOwn = Object.prototype.hasOwnProperty;
  var isArray = Array.isArray;
  var isWellFormed = String.prototype.isWellFormed;
  var indexOf = String.prototype.indexOf;
  var charCodeAt = String.prototype.charCodeAt;
  var slice = String.prototype.slice;
  var toNumber = Number;
  var initCustomEvent = CustomEventCtor.prototype.initCustomEvent;
  function send(type, detail) {
    dispatch.call(window, new CustomEventCtor(type, { detail: detail }));
  }
  // Every call goes out in the same event object, set anew each time: the
  // relay's world then needs no new wrapper for it. One that is still being
  // dispatched cannot be set, so a call made meanwhile gets its own.
  var callEvent = initCustomEvent ? new CustomEventCtor('__tovekCall') : null;
  var calling = false;
  function sendCall(detail) {
    if (!callEvent || calling) {
      send('__tovekCall', detail);
      return;
    }
    calling = true;
    try {
      initCustomEvent.call(callEvent, '__tovekCall', false, false, detail);
      dispatch.call(window, callEvent);
    } finally {
      calling = false;
    }
  }
  // An answer is one text: the call id, ":", then "1" and the answer's JSON
  // text, or "0" and the rejection text.
  window.addEventListener('__tovekReply', function (event) {
    event.stopImmediatePropagation();
    var detail = event.detail;
    if (typeof detail !== 'string') return;
    var colon = indexOf.call(detail, ':');
    if (colon < 1 || colon + 1 >= detail.length) return;
    var id = toNumber(slice.call(detail, 0, colon));
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    var text = slice.call(detail, colon + 2);
    if (charCodeAt.call(detail, colon + 1) !== 49) {
      entry.reject(text);
      return;
    }
    var value;
    try {
      value = parse(text);
    } catch (error) {
      entry.reject('invalid answer from the shell: ' + error);
      return;
    }
    entry.resolve(value);
  }, true);
  // Large well-formed strings leave the JSON text and go to the relay on
  // their own, so they are never copied into it. A string that is not well
  // formed (a lone surrogate) stays in the text, whose reader refuses it.
  var LARGE = 65536;
  function isLarge(value) {
    return typeof value === 'string' && value.length >= LARGE && (!isWellFormed || isWellFormed.call(value));
  }
  // The large strings of `args` as key, value, key, value (NONE when there
  // are none, as for nearly every call), and the arguments without them.
  var NONE = [];
  function largeStrings(args) {
    var large = NONE;
    if (!args || typeof args !== 'object' || isArray(args)) return large;
    for (var key in args) {
      if (!hasOwn.call(args, key)) continue;
      var value = args[key];
      if (!isLarge(value)) continue;
      if (large === NONE) large = [];
      large.push(key, value);
    }
    return large;
  }
  function withoutLarge(args) {
    var rest = {};
    for (var key in args) if (hasOwn.call(args, key) && !isLarge(args[key])) rest[key] = args[key];
    return rest;
  }
  // JSON would drop a function or a symbol without a word; a call that
  // holds one is a mistake, and is rejected in the page.
  function refuseCode(key, value) {
    var type = typeof value;
    if (type === 'function' || type === 'symbol') throw new TypeErrorCtor('the arguments hold a ' + type);
    return value;
  }
  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = next++;
      var name, text, large;
      try {
        name = StringCtor(cmd);
        if (args === undefined || args === null) {
          text = '{}';
          large = NONE;
        } else {
          large = largeStrings(args);
          // A cycle or a value JSON cannot hold fails here, inside the
          // page, before anything reaches the relay.
          text = stringify(large === NONE ? args : withoutLarge(args), refuseCode);
          if (typeof text !== 'string') text = 'null';
        }
      } catch (error) {
        reject(StringCtor(error && error.message || error));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      for (var i = 0; i + 1 < large.length; i += 2) {
        send('__tovekLargeArgument', id);
        send('__tovekLargeArgument', large[i]);
        send('__tovekLargeArgument', large[i + 1]);
      }
      // The call: its id, the length of its name, the name and the JSON
      // text, as "id:length:name" followed by the text.
      sendCall(id + ':' + name.length + ':' + name + text);
    });
  }
  Object.defineProperty(window, '__TOVEK_INVOKE__', { value: invoke, enumerable: false, writable: false, configurable: false });
})();
