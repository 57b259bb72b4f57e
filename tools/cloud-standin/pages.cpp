/*
 * Builds the HTML pages the tool serves, each one through layout. layout wraps a page body in one
 * document whose single script holds the shared helpers, then the page's own code, then
 * update_driver_script(). The helpers reach the shell's commands through a window function when
 * one is present and reject otherwise, so each page also loads in a plain browser and says it runs
 * outside the app. The login page signs in by e-mail and hands the issued device token to the
 * shell. The home page drives shell commands and shows their answers, and the document and
 * download pages echo their escaped parameter.
 */
#include "standin.h"

namespace standin {
namespace {

// Replaces the five characters HTML treats specially with entities. It works in one pass, so an
// existing entity is escaped again rather than kept: `<b>` becomes `&lt;b&gt;` and `&lt;` becomes
// `&amp;lt;`. Both quote characters are covered, so the result also fits inside a quoted
// attribute.
std::string html_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The one place that knows how a page reaches the shell's commands.
constexpr const char* invoke_script = R"JS(
function tovekInvoke(name, args) {
  var invoke = window.__tovekInvoke || window.__TOVEK_INVOKE__;
  if (typeof invoke !== 'function')
    return Promise.reject(new Error('Stránka nebeží v aplikácii Tovek.'));
  return Promise.resolve(invoke(name, args || {}));
}
function show(id, value) {
  var text = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
  document.getElementById(id).textContent = text;
}
function errorText(e) { return (e && e.message) ? e.message : String(e); }
)JS";

// Only the title is escaped here. The body and script go in as given, so a caller must escape any
// variable text it puts in them. invoke_script comes first so the page script can use tovekInvoke,
// show and errorText.
std::string layout(const std::string& title, const std::string& body, const std::string& script)
{
    return "<!DOCTYPE html>\n<html lang=\"sk\"><head><meta charset=\"utf-8\"><title>" + html_escape(title)
        + "</title><style>body{font-family:sans-serif;margin:2em;max-width:50em}"
          "button{margin:.2em}pre{background:#f4f4f4;padding:.5em;white-space:pre-wrap;word-break:break-all}</style>"
          "</head><body>\n"
        + body + "\n<script>" + invoke_script + script + update_driver_script() + "</script>\n</body></html>\n";
}

} // namespace

// The script stops the form's normal submit, POSTs the e-mail as JSON to the sign-in endpoint and
// reads deviceToken from the answer. Without window.__tovek it only shows the token. Inside the
// app it stores the token with store_session and then loads the home page. Any failure along the
// way ends up in the status line.
std::string login_page()
{
    return layout("Tovek – prihlásenie",
        R"(<h1>Prihlásenie</h1>
<form id="sign-in-form">
  <label>E-mail <input id="email" name="email" value="uctovnik@example.sk"></label>
  <button id="sign-in" type="submit">Prihlásiť sa</button>
</form>
<p id="status"></p>)",
        R"JS(
document.getElementById('sign-in-form').addEventListener('submit', function (event) {
  event.preventDefault();
  var email = document.getElementById('email').value;
  show('status', 'Prihlasujem…');
  fetch('/api/standin/sign-in', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                 body: JSON.stringify({email: email})})
    .then(function (r) { return r.json(); })
    .then(function (issued) {
      if (!window.__tovek) {
        show('status', 'Mimo aplikácie Tovek. Token zariadenia: ' + issued.deviceToken);
        return;
      }
      return tovekInvoke('store_session', {deviceToken: issued.deviceToken}).then(function () {
        show('status', 'Prihlásený.');
        location.href = '/';
      });
    })
    .catch(function (e) { show('status', 'Chyba: ' + errorText(e)); });
});
)JS");
}

// run shows the command name, then its answer or error, and redraws the session after each
// success; after clear_session it goes to the login page with shell=1. The update line comes from
// update_status on load and from update_check on the button. It names the phase in Slovak, falls
// back to the raw phase name when phaseWords lacks it, and uses the disabled word whenever updates
// are off. The saved text is decomposed and stripped of combining accents because btoa writes one
// byte per character, so the file holds plain ASCII.
std::string home_page()
{
    return layout("Tovek",
        R"(<h1>Tovek</h1>
<h2>Relácia z window.__tovek</h2>
<pre id="session"></pre>
<div>
  <button id="save-file">Uložiť súbor</button>
  <button id="open-pdf">Otvoriť PDF</button>
  <button id="print-page">Tlačiť</button>
  <button id="get-session">Načítať reláciu</button>
  <button id="refresh-session">Obnoviť reláciu</button>
  <button id="clear-session">Odhlásiť sa</button>
  <a href="/documents/42">Doklad 42</a>
</div>
<h2>Offline účtovníctvo</h2>
<p>Firma <span id="offline-company">c0ffee00 s.r.o.</span> sa otvorí v lokálnom účtovníctve; späť online ju vráti
tlačidlo „Späť online“ v jeho okne. Kým server odpovedá, aplikácia ju do piatich sekúnd vráti online sama; offline ju
udrží tlačidlo „Pozastaviť synchronizáciu“ v okne lokálneho účtovníctva.</p>
<div>
  <button id="go-offline">Pracovať offline</button>
  <button id="replica-status">Stav lokálneho účtovníctva</button>
</div>
<h2>Aktualizácie</h2>
<p>Stav: <span id="update-status">…</span></p>
<div>
  <button id="update-check">Skontrolovať aktualizácie</button>
</div>
<h2>Výsledok</h2>
<pre id="result"></pre>)",
        R"JS(
function showSession() {
  show('session', window.__tovek ? (window.__tovek.session || null) : 'Stránka nebeží v aplikácii Tovek.');
}
showSession();
// A PDF of one empty page.
var pdf = '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj '
  + '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n';
function run(name, args, after) {
  show('result', name + '…');
  tovekInvoke(name, args)
    .then(function (answer) { show('result', {command: name, answer: answer}); showSession(); if (after) after(answer); })
    .catch(function (e) { show('result', {command: name, error: errorText(e)}); });
}
document.getElementById('save-file').onclick = function () {
  run('save_file', {name: 'faktura.txt', mime: 'text/plain', data: btoa('Faktúra 2026/001\n'.normalize('NFD').replace(/[\u0300-\u036f]/g, ''))});
};
document.getElementById('open-pdf').onclick = function () { run('open_pdf', {name: 'doklad.pdf', data: btoa(pdf)}); };
document.getElementById('print-page').onclick = function () { run('print_page', {}); };
document.getElementById('get-session').onclick = function () { run('get_session', {}); };
document.getElementById('refresh-session').onclick = function () { run('refresh_session', {}); };
document.getElementById('clear-session').onclick = function () {
  run('clear_session', {}, function () { location.href = '/login?shell=1'; });
};
// The one company of the stand-in that a newcomer can take offline.
var offlineCompany = 'c0ffee00-0000-4000-8000-000000000001';
document.getElementById('go-offline').onclick = function () {
  run('navigate_offline', {path: '/', companyId: offlineCompany});
};
document.getElementById('replica-status').onclick = function () { run('replica_status', {}); };
// The updater's snapshot in one line, in Slovak: its phase, the versions and
// any error.
var phaseWords = {
  disabled: 'vypnuté', idle: 'nečinné', checking: 'kontroluje sa', upToDate: 'aktuálna verzia',
  available: 'k dispozícii je nová verzia', downloading: 'sťahuje sa', ready: 'pripravené na inštaláciu',
  installing: 'inštaluje sa', error: 'chyba'
};
function updateLine(s) {
  var text = (s.enabled ? (phaseWords[s.phase] || s.phase) : phaseWords.disabled) + ', verzia ' + s.currentVersion;
  if (s.availableVersion) text += ', dostupná ' + s.availableVersion;
  if (s.error) text += ', chyba: ' + s.error;
  return text;
}
function showUpdate(s) { show('update-status', updateLine(s)); }
if (window.__tovek) {
  tovekInvoke('update_status', {}).then(showUpdate).catch(function (e) { show('update-status', errorText(e)); });
} else {
  show('update-status', 'Stránka nebeží v aplikácii Tovek.');
}
document.getElementById('update-check').onclick = function () {
  show('update-status', 'Kontrolujem…');
  tovekInvoke('update_check', {}).then(function (s) {
    // With updates off nothing is checked; say so rather than show the
    // same line again as if the button did nothing.
    show('update-status', s.enabled ? updateLine(s)
      : updateLine(s) + ' – aktualizácie sú v tejto zostave vypnuté, kontrola sa nevykonala.');
  }).catch(function (e) { show('update-status', errorText(e)); });
};
)JS");
}

// The id is escaped here for the body and again by layout for the title, so a request for document
// 42 shows Doklad 42 in both places.
std::string document_page(const std::string& id)
{
    return layout("Doklad " + id, "<h1>Doklad <span id=\"document-id\">" + html_escape(id) + "</span></h1><p><a href=\"/\">Späť</a></p>", "");
}

// The platform name is escaped before it goes into the body; layout adds a fixed title.
std::string download_page(const std::string& platform)
{
    return layout("Stiahnuť Tovek",
        "<h1>Stiahnuť aplikáciu Tovek</h1><p>Platforma: <span id=\"platform\">" + html_escape(platform) + "</span></p>", "");
}

} // namespace standin
