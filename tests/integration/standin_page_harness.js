// Runs a page of the cloud stand-in in a bare JavaScript context that stands
// in for the shell's window: a document whose elements keep their text, and
// the shell's page call answering what the scenario says. Reads one scenario
// (JSON) from the file named on the command line: the page's HTML, the answer
// of each command, the element whose text is read and the buttons to press
// one after another. Prints that element's text after the load and after
// each press.
"use strict";
const fs = require("fs");
const vm = require("vm");

const scenario = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const elements = new Map();
function element(id) {
  if (!elements.has(id))
    elements.set(id, { id, textContent: "", value: "", onclick: null, addEventListener() {} });
  return elements.get(id);
}
const context = {
  document: { getElementById: element },
  location: { href: "/", pathname: "/" },
  console,
  btoa: (text) => Buffer.from(text, "binary").toString("base64"),
  __tovek: { session: null },
  __TOVEK_INVOKE__: (name) =>
    name in scenario.answers ? Promise.resolve(scenario.answers[name]) : Promise.reject(new Error("no answer for " + name)),
};
context.window = context;
vm.createContext(context);

const settle = () => new Promise((resolve) => setImmediate(resolve));
(async () => {
  for (const match of scenario.html.matchAll(/<script>([\s\S]*?)<\/script>/g)) vm.runInContext(match[1], context);
  await settle();
  const texts = [element(scenario.read).textContent];
  for (const button of scenario.press) {
    element(button).onclick();
    await settle();
    texts.push(element(scenario.read).textContent);
  }
  process.stdout.write(JSON.stringify({ texts }));
})();
