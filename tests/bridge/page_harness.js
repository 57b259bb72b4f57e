// Runs the shell's page scripts in a bare JavaScript context that stands in
// for a page: window, location and the two storages. Reads one scenario (JSON)
// from the file named on the command line and prints what the page saw.
"use strict";
const fs = require("fs");
const vm = require("vm");

function storage(initial) {
  const items = new Map(Object.entries(initial || {}));
  return {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => items.set(key, String(value)),
    removeItem: (key) => items.delete(key),
    dump: () => Object.fromEntries(items),
  };
}

const scenario = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const local = storage(scenario.localStorage);
const session = storage(scenario.sessionStorage);
const context = {
  location: { origin: scenario.origin, pathname: scenario.pathname },
  localStorage: local,
  sessionStorage: session,
  console,
};
context.window = context;
if (scenario.preexisting !== undefined) context.__tovek = scenario.preexisting;
vm.createContext(context);

for (const script of scenario.scripts) vm.runInContext(script, context);

const result = { local: local.dump(), session: session.dump() };
const shell = vm.runInContext("window.__tovek", context);
result.defined = shell !== undefined;
if (shell && typeof shell === "object") {
  result.keys = Object.keys(shell);
  result.value = JSON.parse(JSON.stringify(shell));
  result.sealed = Object.isSealed(shell);
  result.commandsFrozen = Array.isArray(shell.commands) ? Object.isFrozen(shell.commands) : null;
  result.strictAssignThrows = vm.runInContext(
    '(function () { "use strict"; try { window.__tovek.platform = "linux"; return false; } catch (e) { return true; } })()',
    context);
  vm.runInContext('window.__tovek.extra = 1; try { delete window.__tovek.mode; } catch (e) {} window.__tovek = "replaced";', context);
  const after = vm.runInContext("window.__tovek", context);
  result.survivesTampering = after === shell && after.extra === undefined && after.mode === shell.mode;
  vm.runInContext('window.__tovek.session = {"token": "page"};', context);
  result.sessionWritable = vm.runInContext("window.__tovek.session.token", context) === "page";
} else {
  result.value = shell === undefined ? null : shell;
}
process.stdout.write(JSON.stringify(result));
