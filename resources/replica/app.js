// The offline accounting screen of tovek-replica. It talks to its own server
// (same origin) with the local session token, and to the shell through
// window.__TOVEK_INVOKE__ for the replica status, going online, retrying,
// discarding the conflict, saving, the PDF preview and printing.
(function () {
  "use strict";

  const kinds = { invoice: "Faktúra", receipt: "Príjmový doklad", expense: "Výdavkový doklad" };
  const shell = window.__tovek || null;
  const invoke = typeof window.__TOVEK_INVOKE__ === "function" ? window.__TOVEK_INVOKE__ : null;
  const $ = (id) => document.getElementById(id);
  let currentDocument = null;
  let conflictSeq = null;
  let conflictName = null;
  // The company this sidecar serves, as the shell's status names it.
  let companyId = null;

  function token() {
    return shell && shell.session && typeof shell.session.token === "string" ? shell.session.token : "";
  }

  function say(text, isError) {
    const box = $("message");
    box.textContent = text;
    box.classList.toggle("error", Boolean(isError));
    box.hidden = !text;
  }

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return "Neznáma chyba.";
  }

  async function api(path, options) {
    const init = Object.assign({ headers: {} }, options || {});
    init.headers.Authorization = "Bearer " + token();
    if (init.body) init.headers["Content-Type"] = "application/json";
    const res = await fetch(path, init);
    if (!res.ok) {
      let detail = "Lokálne účtovníctvo požiadavku odmietlo.";
      try {
        const body = await res.json();
        if (body && typeof body.detail === "string") detail = body.detail;
      } catch (_) { /* not JSON: keep the general text */ }
      throw new Error(detail);
    }
    return res;
  }

  async function call(name, args) {
    if (!invoke) throw new Error("Táto stránka beží mimo aplikácie Tovek.");
    return invoke(name, args || {});
  }

  function amountText(cents, currency) {
    const negative = cents < 0;
    const abs = Math.abs(cents);
    const whole = Math.floor(abs / 100).toString().replace(/\B(?=(\d{3})+(?!\d))/g, "\u00a0");
    const part = String(abs % 100).padStart(2, "0");
    return (negative ? "-" : "") + whole + "," + part + "\u00a0" + currency;
  }

  // Reads an amount as the list shows it ("1 234,50": thousands set apart by
  // a space, a no-break space or a narrow no-break space, a comma before the
  // cents) or plainly ("1234.50", "1234,50"). Gives { cents }, or { error }
  // naming what is wrong. At most twelve digits before the cents, as the
  // sidecar takes at most 10^14 cents either way.
  function readAmount(text) {
    const trimmed = text.trim();
    if (!trimmed) return { error: "Zadajte sumu." };
    const negative = trimmed.startsWith("-");
    const rest = negative ? trimmed.slice(1) : trimmed;
    if (/[^0-9 \u00a0\u202f.,]/.test(rest)) {
      return { error: "Suma môže obsahovať len číslice, medzery medzi tisíckami a čiarku alebo bodku pred centami." };
    }
    const parts = rest.split(/[.,]/);
    if (parts.length > 2) return { error: "Suma môže mať len jednu desatinnú čiarku alebo bodku; tisícky oddeľte medzerou." };
    const [whole, fraction] = parts;
    if (!/[0-9]/.test(whole)) return { error: "Pred desatinnou čiarkou chýba celá časť sumy." };
    if (!/^[0-9]+$/.test(whole) && !/^[0-9]{1,3}([ \u00a0\u202f][0-9]{3})*$/.test(whole)) {
      return { error: "Medzery v sume môžu oddeľovať len tisícky (skupiny po troch čísliciach)." };
    }
    const digits = whole.replace(/[^0-9]/g, "");
    if (digits.replace(/^0+(?=.)/, "").length > 12) return { error: "Suma môže mať najviac 12 číslic pred desatinnou čiarkou." };
    if (fraction !== undefined) {
      if (fraction === "") return { error: "Za desatinnou čiarkou chýbajú centy." };
      if (!/^[0-9]+$/.test(fraction)) return { error: "Za desatinnou čiarkou môžu byť len číslice." };
      if (fraction.length > 2) return { error: "Suma môže mať najviac dve desatinné miesta; tisícky oddeľte medzerou." };
    }
    const cents = Number(digits) * 100 + Number((fraction || "0").padEnd(2, "0"));
    return { cents: negative && cents !== 0 ? -cents : cents };
  }

  function cell(text, className) {
    const td = document.createElement("td");
    td.textContent = text;
    if (className) td.className = className;
    return td;
  }

  // The list is read one page at a time; "next" is where the following page
  // starts, null after the last one.
  const pageSize = 100;
  let nextPage = null;
  let listLoaded = false;

  // Newest issue date first, then the number, as the server orders them.
  function listsBefore(a, b) {
    if (a.issueDate !== b.issueDate) return a.issueDate > b.issueDate;
    return a.number > b.number;
  }

  function documentRow(doc) {
    const row = document.createElement("tr");
    row.dataset.issueDate = doc.issueDate;
    row.dataset.number = doc.number;
    row.append(cell(doc.number), cell(kinds[doc.kind] || doc.kind), cell(doc.issueDate), cell(doc.partner),
      cell(amountText(doc.totalCents, doc.currency), "amount"),
      cell(doc.pending ? "Čaká na odoslanie" : "Synchronizované", doc.pending ? "pending" : ""));
    const open = document.createElement("td");
    const link = document.createElement("a");
    link.href = "/documents/" + encodeURIComponent(doc.id);
    link.textContent = "Otvoriť";
    link.addEventListener("click", (event) => { event.preventDefault(); go(link.getAttribute("href")); });
    open.append(link);
    row.append(open);
    return row;
  }

  function showListEnd() {
    $("more").hidden = nextPage === null;
    $("empty").hidden = $("documents").children.length > 0;
  }

  async function loadPage(append) {
    let path = "/api/local/documents?limit=" + pageSize;
    if (append && nextPage !== null) path += "&after=" + encodeURIComponent(nextPage);
    const res = await api(path);
    const body = await res.json();
    if (typeof body.companyName === "string" && body.companyName) $("company").textContent = body.companyName;
    $("record").querySelector("button").disabled = Boolean(body.readOnly);
    const rows = (Array.isArray(body.documents) ? body.documents : []).map(documentRow);
    if (append) $("documents").append(...rows);
    else $("documents").replaceChildren(...rows);
    nextPage = typeof body.next === "string" ? body.next : null;
    listLoaded = true;
    showListEnd();
  }

  function loadDocuments() {
    return loadPage(false);
  }

  // A document just recorded takes its place among the rows already shown;
  // one that sorts after them belongs to a page not read yet.
  function insertDocument(doc) {
    if (!listLoaded) return;
    const body = $("documents");
    for (const row of body.children) {
      if (listsBefore(doc, { issueDate: row.dataset.issueDate, number: row.dataset.number })) {
        body.insertBefore(documentRow(doc), row);
        showListEnd();
        return;
      }
    }
    if (nextPage === null) body.append(documentRow(doc));
    showListEnd();
  }

  // The document the refused operation records ("Faktúra F-1"), or the
  // operation's number when it records none.
  function conflictDocument(conflict) {
    const doc = conflict.document && typeof conflict.document === "object" ? conflict.document : null;
    if (doc && typeof doc.number === "string") return (kinds[doc.kind] || "Doklad") + " " + doc.number;
    return "operácia č. " + conflict.seq;
  }

  async function loadStatus() {
    if (!invoke) {
      $("state").textContent = "mimo aplikácie Tovek";
      return;
    }
    try {
      const status = await call("replica_status");
      $("pending").textContent = String(status.pending ?? 0);
      $("last-sync").textContent = status.lastSyncAt ? new Date(status.lastSyncAt).toLocaleString("sk-SK") : "zatiaľ nie";
      const states = { syncing: "synchronizácia zapnutá", paused: "pozastavené", error: "konflikt", idle: "nespustené" };
      $("state").textContent = states[status.state] || String(status.state || "–");
      $("last-error").textContent = status.lastError || "žiadna";
      if (typeof status.companyId === "string") companyId = status.companyId;
      // Pausing is offered while the shell would send on its own; going back
      // online resumes it.
      $("pause-sync").hidden = status.syncEnabled === false;
      const conflict = status.conflict && typeof status.conflict === "object" ? status.conflict : null;
      conflictSeq = conflict && Number.isInteger(conflict.seq) ? conflict.seq : null;
      $("conflict").hidden = conflictSeq === null;
      conflictName = conflict ? conflictDocument(conflict) : null;
      if (conflict) $("conflict-text").textContent = conflictName + (conflict.reason ? " – " + conflict.reason : "");
    } catch (error) {
      $("state").textContent = errorText(error);
    }
  }

  async function showDetail(id) {
    const res = await api("/api/local/documents/" + encodeURIComponent(id));
    const doc = await res.json();
    currentDocument = doc;
    $("detail-title").textContent = (kinds[doc.kind] || "Doklad") + " " + doc.number;
    const rows = [["Dátum vystavenia", doc.issueDate], ["Partner", doc.partner], ["Suma", amountText(doc.totalCents, doc.currency)],
      ["Poznámka", doc.note || "–"], ["Stav", doc.pending ? "Čaká na odoslanie" : "Synchronizované"]];
    const list = $("detail");
    list.replaceChildren();
    for (const [name, value] of rows) {
      const dt = document.createElement("dt");
      dt.textContent = name;
      const dd = document.createElement("dd");
      dd.textContent = value;
      list.append(dt, dd);
    }
  }

  function route() {
    const match = /^\/documents\/([0-9a-fA-F-]{36})\/?/.exec(location.pathname);
    $("list-view").hidden = Boolean(match);
    $("detail-view").hidden = !match;
    const work = match ? showDetail(match[1]) : loadDocuments();
    return work.catch((error) => say(errorText(error), true));
  }

  function go(path) {
    history.pushState(null, "", path);
    say("");
    route();
  }

  function base64(buffer) {
    const bytes = new Uint8Array(buffer);
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  async function documentPdf() {
    if (!currentDocument) throw new Error("Nie je otvorený žiadny doklad.");
    const res = await api("/api/local/documents/" + encodeURIComponent(currentDocument.id) + "/pdf");
    return { name: "doklad-" + currentDocument.number.replace(/[^0-9A-Za-z._-]+/g, "_") + ".pdf", data: base64(await res.arrayBuffer()) };
  }

  function button(id, work) {
    $(id).addEventListener("click", async () => {
      const element = $(id);
      element.disabled = true;
      try {
        const text = await work();
        if (typeof text === "string") say(text);
      } catch (error) {
        say(errorText(error), true);
      } finally {
        element.disabled = false;
      }
    });
  }

  // While the cloud answers, the shell sends the recorded documents and
  // brings the company back online on its own; asking it to take this
  // company offline again from its own window pauses that.
  button("pause-sync", async () => {
    if (companyId === null) await loadStatus();
    if (companyId === null) throw new Error("Stav lokálneho účtovníctva nie je známy.");
    await call("navigate_offline", { path: location.pathname, companyId: companyId });
    await loadStatus();
    return "Synchronizácia je pozastavená. Späť online ju znova zapne.";
  });
  // A synchronisation that failed has changed the status (a conflict, the
  // last error): it is shown before the failure's message.
  async function synchronise(name, args) {
    try {
      await call(name, args);
    } catch (error) {
      await loadStatus();
      throw error;
    }
    return "Synchronizácia prebehla.";
  }
  button("go-online", () => synchronise("navigate_online", { path: location.pathname }));
  button("retry", () => synchronise("replica_retry"));

  // Asks in the page whether to discard; the safe answer has the focus, and
  // Escape cancels. Resolves to true only for "Zahodiť".
  function confirmDiscard(name) {
    const dialog = $("confirm-discard");
    $("confirm-discard-text").textContent = name + " sa na server neodošle a z lokálneho účtovníctva sa odstráni.";
    dialog.returnValue = "";
    return new Promise((resolve) => {
      dialog.addEventListener("close", () => resolve(dialog.returnValue === "discard"), { once: true });
      dialog.showModal();
      $("confirm-discard-cancel").focus();
    });
  }

  button("discard", async () => {
    if (conflictSeq === null) return "Žiadny konflikt.";
    if (!(await confirmDiscard(conflictName))) return undefined;
    await call("replica_discard", { seq: conflictSeq });
    await Promise.all([loadStatus(), route()]);
    return "Konfliktná operácia bola zahodená.";
  });
  button("pdf", async () => {
    const pdf = await documentPdf();
    await call("open_pdf", pdf);
    return undefined;
  });
  button("save", async () => {
    const pdf = await documentPdf();
    const answer = await call("save_file", { name: pdf.name, mime: "application/pdf", data: pdf.data });
    return answer && answer.path ? "Uložené: " + answer.path : undefined;
  });
  button("print", async () => {
    await call("print_page");
    return undefined;
  });

  $("record").addEventListener("submit", async (event) => {
    event.preventDefault();
    const form = event.target;
    const amount = readAmount(form.amount.value);
    if (amount.error) {
      say(amount.error, true);
      return;
    }
    const cents = amount.cents;
    const body = {
      kind: form.kind.value, number: form.number.value.trim(), issueDate: form.issueDate.value,
      partner: form.partner.value.trim(), totalCents: cents, currency: form.currency.value.trim().toUpperCase(),
      note: form.note.value,
    };
    try {
      const res = await api("/api/local/documents", { method: "POST", body: JSON.stringify(body) });
      const recorded = await res.json();
      form.reset();
      form.issueDate.value = new Date().toISOString().slice(0, 10);
      say("Doklad " + body.number + " je zaznamenaný a čaká na odoslanie.");
      if (recorded && recorded.document) insertDocument(recorded.document);
      await loadStatus();
    } catch (error) {
      say(errorText(error), true);
    }
  });

  button("more", async () => {
    await loadPage(true);
    return undefined;
  });

  $("back").addEventListener("click", (event) => { event.preventDefault(); go("/"); });
  window.addEventListener("popstate", route);

  document.addEventListener("DOMContentLoaded", () => {
    $("record").issueDate.value = new Date().toISOString().slice(0, 10);
    if (!token()) say("Chýba lokálna relácia. Otvorte firmu offline z aplikácie Tovek.", true);
    const inShell = Boolean(invoke);
    for (const id of ["pause-sync", "go-online", "retry", "discard", "pdf", "save", "print"]) $(id).disabled = !inShell;
    route();
    loadStatus();
    // The status changes as the shell synchronises in the background.
    setInterval(loadStatus, 5000);
  });
})();
