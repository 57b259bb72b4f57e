/*
 * Builds the notice page as one self-contained HTML string: a fixed heading, one sentence chosen
 * by the reason, and, for an http or https page URL, a reload link whose address is HTML-escaped.
 * The security policy in its head allows only inline styles, so the document loads and runs
 * nothing.
 */
#include "platform/page_notice.h"

#include "common/url.h"

namespace tovek::platform {
namespace {

// Text for an HTML attribute value or element, whatever it holds.
std::string html_escaped(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    // Escapes the five characters that can end an attribute or start markup; for example a&b"c
    // becomes a&amp;b&quot;c. Other bytes, UTF-8 included, pass through unchanged.
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

bool is_web_page(std::string_view page_url)
{
    auto parsed = url::parse(page_url);
    // A URL that does not parse counts as no web page, so no link is shown for it.
    return parsed.ok() && (parsed->scheme == "http" || parsed->scheme == "https");
}

// What happened, one sentence per reason.
std::string_view what_happened(NoticeReason reason)
{
    switch (reason) {
    case NoticeReason::WebProcessEnded:
        return "Zobrazovanie stránky sa za poslednú minútu opakovane neočakávane ukončilo, "
               "preto ju aplikácia Tovek znova nenačítala sama.";
    case NoticeReason::Unreachable:
        return "Server sa nepodarilo zastihnúť. Aplikácia Tovek to skúša znova sama "
               "a stránku zobrazí, keď server odpovie.";
    case NoticeReason::LoadFailed:
        return "Server na žiadosť o stránku odpovedal tak, že ju aplikácia Tovek nemôže zobraziť.";
    }
    // Reached only for a value outside the three reasons; the paragraph is then left empty.
    return "";
}

} // namespace

std::string page_notice(NoticeReason reason, std::string_view page_url)
{
    std::string page = "<!doctype html><html lang=\"sk\"><head><meta charset=\"utf-8\">"
                       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
                       "<title>Tovek</title><style>"
                       "body{font-family:sans-serif;margin:15vh auto;max-width:36em;padding:0 2em;color:#222}"
                       "a.button{display:inline-block;margin-top:1em;padding:.6em 1.2em;border-radius:4px;background:#1d5fa8;"
                       "color:#fff;text-decoration:none}"
                       "</style></head><body>"
                       "<h1>Stránku sa nepodarilo zobraziť.</h1>"
                       "<p id=\"what-happened\">";
    page += what_happened(reason);
    page += "</p>";
    // Pages at other schemes, the notice's own address among them, get no link back.
    if (is_web_page(page_url)) {
        page += "<p>Stránku načítate znova tlačidlom nižšie alebo opätovným spustením aplikácie Tovek.</p>"
                "<a class=\"button\" id=\"load-again\" href=\"" + html_escaped(page_url) + "\">Načítať znova</a>";
    }
    page += "</body></html>";
    return page;
}

} // namespace tovek::platform
