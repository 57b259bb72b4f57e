#include "platform/crash_reloads.h"

#include "common/url.h"

#include <algorithm>

namespace tovek::platform {
namespace {

// Text for an HTML attribute value or element, whatever it holds.
std::string html_escaped(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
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
    return parsed.ok() && (parsed->scheme == "http" || parsed->scheme == "https");
}

} // namespace

bool should_reload_after_crash(std::span<const CrashTime> earlier_reloads, CrashTime now)
{
    auto recent = std::count_if(earlier_reloads.begin(), earlier_reloads.end(),
        [&](CrashTime reload) { return reload <= now && now - reload < k_crash_reload_period; });
    return static_cast<std::size_t>(recent) < k_max_crash_reloads;
}

bool CrashReloads::decide(CrashTime now)
{
    // Reloads older than the period no longer count and are forgotten.
    std::erase_if(m_reloads, [&](CrashTime reload) { return reload <= now && now - reload >= k_crash_reload_period; });
    if (!should_reload_after_crash(m_reloads, now))
        return false;
    m_reloads.push_back(now);
    return true;
}

std::string crash_notice_page(std::string_view page_url)
{
    std::string page = "<!doctype html><html lang=\"sk\"><head><meta charset=\"utf-8\">"
                       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
                       "<title>Tovek</title><style>"
                       "body{font-family:sans-serif;margin:15vh auto;max-width:36em;padding:0 2em;color:#222}"
                       "a.button{display:inline-block;margin-top:1em;padding:.6em 1.2em;border-radius:4px;background:#1d5fa8;"
                       "color:#fff;text-decoration:none}"
                       "</style></head><body>"
                       "<h1>Stránku sa nepodarilo zobraziť.</h1>"
                       "<p id=\"what-happened\">Zobrazovanie stránky sa za poslednú minútu opakovane neočakávane ukončilo, "
                       "preto ju aplikácia Tovek znova nenačítala sama.</p>";
    if (is_web_page(page_url)) {
        page += "<p>Stránku načítate znova tlačidlom nižšie alebo opätovným spustením aplikácie Tovek.</p>"
                "<a class=\"button\" id=\"load-again\" href=\"" + html_escaped(page_url) + "\">Načítať znova</a>";
    }
    page += "</body></html>";
    return page;
}

} // namespace tovek::platform
