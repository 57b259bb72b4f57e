// Runs the page side of command calls in a bare JavaScript context with a
// stand-in for WebKit's script-message handler. Scenario (JSON file named on
// the command line): {"scripts": [...], "calls": [[name, args], ...],
// "settle": [...], "handler": true|false}. Prints the posted messages and
// how each call's promise ended.
"use strict";
const fs = require("fs");
const vm = require("vm");

const scenario = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const posted = [];
const context = { console };
context.window = context;
if (scenario.handler !== false) {
  context.webkit = { messageHandlers: { tovekInvoke: { postMessage: (m) => posted.push(m) } } };
}
vm.createContext(context);
for (const script of scenario.scripts) vm.runInContext(script, context);

const outcomes = [];
const promises = scenario.calls.map((call, i) =>
  vm.runInContext("window.__TOVEK_INVOKE__", context)(call[0], call[1]).then(
    (value) => { outcomes[i] = { resolved: value }; },
    (error) => { outcomes[i] = { rejected: String(error) }; }));
for (const script of scenario.settle) vm.runInContext(script, context);
Promise.race([Promise.all(promises), new Promise((r) => setTimeout(r, 200))]).then(() => {
  process.stdout.write(JSON.stringify({ posted, outcomes: outcomes.map((o) => o || { pending: true }) }));
});
