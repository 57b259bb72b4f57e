// Runs the page-call scripts of the desktop backend (the page's function and
// the relay) in a bare JavaScript context that stands in for a page: one
// window that both worlds share and dispatch synchronous events on, posted
// messages delivered as the browser delivers them (cloned, later), and a
// script-message handler that records what reaches the shell and answers as
// the scenario says.
// Reads one scenario (JSON) from the file named on the command line and
// prints what the shell received and how each call settled.
"use strict";
const fs = require("fs");
const vm = require("vm");

const scenario = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const received = [];
const answers = scenario.answers || [];
const target = new EventTarget();
const context = {
  EventTarget,
  CustomEvent,
  Event,
  setTimeout,
  location: { href: scenario.href },
  addEventListener: target.addEventListener.bind(target),
  removeEventListener: target.removeEventListener.bind(target),
  dispatchEvent: target.dispatchEvent.bind(target),
  webkit: {
    messageHandlers: {
      tovekInvoke: {
        postMessage(message) {
          received.push(JSON.parse(JSON.stringify(message, (key, value) =>
            typeof value === "string" && value.length > 1000 ? `<${value.length} characters>` : value)));
          const answer = answers[received.length - 1];
          if (answer && answer.fail) return Promise.reject(new Error(answer.fail));
          return Promise.resolve(answer ? answer.reply : "1{}");
        },
      },
    },
  },
};
context.window = context;
// EventTarget.prototype.dispatchEvent is called with the window as `this`.
Object.setPrototypeOf(context, target);
context.postMessage = function (data) {
  const cloned = structuredClone(data);
  setTimeout(() => {
    const event = new Event("message");
    Object.defineProperty(event, "data", { value: cloned });
    Object.defineProperty(event, "source", { value: pageWindow });
    target.dispatchEvent(event);
  }, 0);
};
vm.createContext(context);
// The window as the scripts see it (the context's global, not the object
// behind it): a posted message names it as its source.
const pageWindow = vm.runInContext("window", context);
for (const file of scenario.scripts) vm.runInContext(fs.readFileSync(file, "utf8"), context);

const outcomes = [];
const calls = scenario.calls.map((body, index) =>
  vm.runInContext(`(async () => { ${body} })()`, context).then(
    (value) => { outcomes[index] = { resolved: value }; },
    (error) => { outcomes[index] = { rejected: typeof error === "string" ? error : `not a text: ${error}` }; }));
Promise.all(calls).then(() => {
  process.stdout.write(JSON.stringify({ received, outcomes, invokeType: vm.runInContext("typeof window.__TOVEK_INVOKE__", context) }));
});
