/*
 * Checks that page_notice builds a self-contained Slovak HTML page for each NoticeReason. The page
 * has a fixed heading, a paragraph that depends on the reason, and a reload button that links back
 * to the failed address with HTML escaping applied. A parameterised suite pairs each reason with
 * its exact paragraph. A second test checks which kinds of address get the button.
 */
#include "platform/page_notice.h"

#include <gtest/gtest.h>

namespace tovek::platform {
namespace {

// One reason paired with the exact paragraph expected for it; name becomes the instantiated test's
// suffix.
struct NoticeCase {
    const char* name;
    NoticeReason reason;
    const char* what_happened;
};

class PageNotice : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(PageNotice, SaysWhatHappenedInSlovakAndOffersThePageAgain)
{
    // The address holds an ampersand and double quotes so that the href check below proves
    // attribute escaping: & becomes &amp; and " becomes &quot;.
    auto notice = page_notice(GetParam().reason, "https://cloud.example/a?x=1&y=\"2\"");
    EXPECT_NE(notice.find("<html lang=\"sk\">"), std::string::npos);
    EXPECT_NE(notice.find("<h1>Stránku sa nepodarilo zobraziť.</h1>"), std::string::npos);
    EXPECT_NE(notice.find(std::string("<p id=\"what-happened\">") + GetParam().what_happened + "</p>"), std::string::npos) << notice;
    EXPECT_NE(notice.find("<a class=\"button\" id=\"load-again\" href=\"https://cloud.example/a?x=1&amp;y=&quot;2&quot;\">"
                          "Načítať znova</a>"),
        std::string::npos)
        << notice;
    // No script runs and nothing loads.
    EXPECT_EQ(notice.find("<script"), std::string::npos);
    // The content security policy must allow no source at all, so the notice cannot fetch
    // anything.
    EXPECT_NE(notice.find("default-src 'none'"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Reasons, PageNotice,
    ::testing::Values(NoticeCase{"WebProcessEnded", NoticeReason::WebProcessEnded,
                          "Zobrazovanie stránky sa za poslednú minútu opakovane neočakávane ukončilo, "
                          "preto ju aplikácia Tovek znova nenačítala sama."},
        NoticeCase{"Unreachable", NoticeReason::Unreachable,
            "Server sa nepodarilo zastihnúť. Aplikácia Tovek to skúša znova sama a stránku zobrazí, keď server odpovie."},
        NoticeCase{"LoadFailed", NoticeReason::LoadFailed,
            "Server na žiadosť o stránku odpovedal tak, že ju aplikácia Tovek nemôže zobraziť."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageNoticeButton, IsOfferedOnlyForAWebPage)
{
    // None of these addresses gets the load-again element: an empty one, ftp, data, javascript and
    // about:blank. Of the addresses tried, only the http one gets it.
    for (const char* page : {"", "ftp://cloud.example/a", "data:text/html,x", "javascript:alert(1)", "about:blank"})
        EXPECT_EQ(page_notice(NoticeReason::LoadFailed, page).find("load-again"), std::string::npos) << page;
    EXPECT_NE(page_notice(NoticeReason::LoadFailed, "http://127.0.0.1:4711/").find("load-again"), std::string::npos);
}

} // namespace
} // namespace tovek::platform
