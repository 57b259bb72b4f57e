/*
 * Pins down the shell's frame rules as plain functions of strings and enums. window_origin reduces
 * a URL to its web origin, and navigation_step, request_step and response_step each judge one
 * navigation, load or answer against the window's own origin. The helpers for local files read the
 * engine's console refusal and pick which frames to stop, and held_url and held_target wrap an
 * outside URL in a private scheme and read it back. Each check feeds fixed inputs and compares the
 * returned enum or optional, so the tables also record which rule wins when several meet.
 */
#include "platform/frame_rules.h"

#include <gtest/gtest.h>

namespace tovek::platform::frames {
namespace {

// Own origin shared by the tables below; it is written without a port, so a URL that names the
// default port 443 must still count as this origin.
const std::string own = "https://app.tovek.sk";

TEST(WindowOrigin, IsTheOriginOfAWebUrlOnly)
{
    // Path and query drop away: what is left is scheme, host and any port other than the default.
    EXPECT_EQ(window_origin("https://app.tovek.sk/login?shell=1"), std::optional<std::string>("https://app.tovek.sk"));
    // The scheme comes back lowercased and the non-default port stays in the origin.
    EXPECT_EQ(window_origin("HTTP://127.0.0.1:4711/screen/1"), std::optional<std::string>("http://127.0.0.1:4711"));
    // The default https port is dropped, which makes this origin equal to the form used for the
    // own origin.
    EXPECT_EQ(window_origin("https://app.tovek.sk:443/"), std::optional<std::string>("https://app.tovek.sk"));
    EXPECT_EQ(window_origin("https://app.tovek.sk"), std::optional<std::string>("https://app.tovek.sk"));
    // Schemes without a network origin, and the empty string, give nullopt rather than some opaque
    // origin text.
    EXPECT_EQ(window_origin("about:blank"), std::nullopt);
    EXPECT_EQ(window_origin("data:text/html,x"), std::nullopt);
    EXPECT_EQ(window_origin(""), std::nullopt);
}

// One row of the navigation table: the window's origin (empty for a window without one), the
// request as url, method and redirect flag, whether the gate is ready, and the expected step.
struct NavigationCase {
    const char* name;
    std::string own_origin;
    const char* url;
    const char* method;
    bool redirect;
    bool gate_ready;
    // Where rules meet, a redirect to an outside target gives RefuseRedirect and an outside web
    // form gives RefuseUnsent whether the gate is ready or not. An empty own origin gives
    // AskHandler even for a POST elsewhere.
    NavigationStep step;
};

class NavigationSteps : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(NavigationSteps, DecideWhatTheWindowDoesBeforeItKnowsTheFrame)
{
    const auto& c = GetParam();
    // The braces build the request in the order url, method, redirect.
    EXPECT_EQ(navigation_step(c.own_origin, {c.url, c.method, c.redirect}, c.gate_ready), c.step);
}

// Reading the rows: the own origin, also in upper-case or default-port form, goes to AskHandler
// whatever the method or redirect. Another scheme or port on the same host counts as outside. An
// outside http(s), mailto or tel link goes to LetThroughToGate when the gate is ready and to
// AskHandler when not. A mailto sent with POST still goes to the gate, unlike a web form. Data,
// file, blob and unparsable URLs go to AskHandler.
INSTANTIATE_TEST_SUITE_P(Cases, NavigationSteps,
    ::testing::Values(NavigationCase{"OwnOrigin", own, "https://app.tovek.sk/documents/1", "GET", false, true, NavigationStep::AskHandler},
        NavigationCase{"OwnOriginWithDefaultPort", own, "https://APP.tovek.sk:443/x", "GET", false, true, NavigationStep::AskHandler},
        NavigationCase{"OwnOriginRedirect", own, "https://app.tovek.sk/next", "GET", true, true, NavigationStep::AskHandler},
        NavigationCase{"FormToTheOwnOrigin", own, "https://app.tovek.sk/save", "POST", false, true, NavigationStep::AskHandler},
        NavigationCase{"OtherOrigin", own, "https://example.com/?token=secret", "GET", false, true, NavigationStep::LetThroughToGate},
        NavigationCase{"OtherPort", own, "https://app.tovek.sk:8443/", "GET", false, true, NavigationStep::LetThroughToGate},
        NavigationCase{"PlainHttpOfTheSameHost", own, "http://app.tovek.sk/", "GET", false, true, NavigationStep::LetThroughToGate},
        NavigationCase{"PlainHttpElsewhere", own, "http://10.213.0.2/x", "GET", false, true, NavigationStep::LetThroughToGate},
        NavigationCase{"OtherOriginWithoutTheGate", own, "https://example.com/", "GET", false, false, NavigationStep::AskHandler},
        NavigationCase{"FormElsewhere", own, "http://10.213.0.2/post", "POST", false, true, NavigationStep::RefuseUnsent},
        NavigationCase{"FormElsewhereWithoutTheGate", own, "https://example.com/", "PUT", false, false, NavigationStep::RefuseUnsent},
        NavigationCase{"RedirectElsewhere", own, "https://example.com/", "GET", true, true, NavigationStep::RefuseRedirect},
        NavigationCase{"RedirectElsewhereWithoutTheGate", own, "https://example.com/", "GET", true, false, NavigationStep::RefuseRedirect},
        NavigationCase{"Mail", own, "mailto:uctovnik@example.sk", "", false, true, NavigationStep::LetThroughToGate},
        NavigationCase{"MailForm", own, "mailto:uctovnik@example.sk", "POST", false, true, NavigationStep::LetThroughToGate},
        NavigationCase{"Phone", own, "tel:+421900000000", "", false, true, NavigationStep::LetThroughToGate},
        NavigationCase{"MailWithoutTheGate", own, "mailto:uctovnik@example.sk", "", false, false, NavigationStep::AskHandler},
        NavigationCase{"RedirectToMail", own, "mailto:uctovnik@example.sk", "", true, true, NavigationStep::RefuseRedirect},
        NavigationCase{"DataUrl", own, "data:text/html,x", "", false, true, NavigationStep::AskHandler},
        NavigationCase{"FileUrl", own, "file:///etc/passwd", "", false, true, NavigationStep::AskHandler},
        NavigationCase{"BlobOfTheOwnOrigin", own, "blob:https://app.tovek.sk/1234", "", false, true, NavigationStep::AskHandler},
        NavigationCase{"NotAUrl", own, "not a url", "GET", false, true, NavigationStep::AskHandler},
        NavigationCase{"WindowWithoutOrigin", "", "https://example.com/", "POST", false, true, NavigationStep::AskHandler}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the request table: own_origin is optional, with nullopt for a page whose origin is
// not known. fetch_dest is the destination named by fetch metadata, empty when the request has
// none. top_frame_url is the URL the page shows at the time.
struct RequestCase {
    const char* name;
    std::optional<std::string> own_origin;
    const char* url;
    const char* fetch_dest;
    const char* top_frame_url;
    bool redirect;
    RequestStep step;
};

class RequestSteps : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestSteps, StopFrameLoadsOfOtherOriginsBeforeTheyAreSent)
{
    const auto& c = GetParam();
    // The braces follow the request's field order: url, fetch destination, top-frame URL,
    // redirect.
    EXPECT_EQ(request_step(c.own_origin, {c.url, c.fetch_dest, c.top_frame_url, c.redirect}), c.step);
}

// A top-frame URL of the own origin, so an outside load checked against it can never be the top
// frame's own navigation.
const char* const on_top = "https://app.tovek.sk/top";

// Reading the rows: own-origin loads are sent. An outside document load becomes HoldTopFrame; an
// outside iframe, frame, object or embed is refused; other destinations are sent, so only frame
// loads are stopped. An outside redirect is refused even for the top frame. Data, about and
// resource URLs are sent, and an unparsable URL is refused. An unknown own origin sends outside
// loads. A file URL gives RefuseLocal ahead of every other rule, even when it does not parse.
INSTANTIATE_TEST_SUITE_P(Cases, RequestSteps,
    ::testing::Values(RequestCase{"TopFrameOfTheOwnOrigin", own, "https://app.tovek.sk/", "document", "https://app.tovek.sk/", false, RequestStep::Send},
        RequestCase{"SubFrameOfTheOwnOrigin", own, "https://app.tovek.sk/frame", "iframe", on_top, false, RequestStep::Send},
        RequestCase{"TopFrameElsewhere", own, "https://example.com/a?b=c", "document", "https://example.com/a?b=c", false, RequestStep::HoldTopFrame},
        RequestCase{"TopFrameRedirectedElsewhere", own, "https://example.com/", "document", on_top, true, RequestStep::Refuse},
        RequestCase{"SubFrameElsewhere", own, "https://example.com/", "iframe", on_top, false, RequestStep::Refuse},
        RequestCase{"FrameSetFrameElsewhere", own, "https://example.com/", "frame", on_top, false, RequestStep::Refuse},
        RequestCase{"ObjectElsewhere", own, "https://example.com/", "object", on_top, false, RequestStep::Refuse},
        RequestCase{"EmbedElsewhere", own, "https://example.com/", "embed", on_top, false, RequestStep::Refuse},
        RequestCase{"SubFrameRedirectedElsewhere", own, "https://example.com/", "iframe", on_top, true, RequestStep::Refuse},
        RequestCase{"ImageElsewhere", own, "https://cdn.example.com/a.png", "image", on_top, false, RequestStep::Send},
        RequestCase{"ScriptElsewhere", own, "https://cdn.example.com/a.js", "script", on_top, false, RequestStep::Send},
        RequestCase{"FetchElsewhere", own, "https://api.example.com/", "empty", on_top, false, RequestStep::Send},
        // Plain http elsewhere comes without fetch metadata: only the top
        // frame's own navigation is told from the rest, by the page's URL.
        RequestCase{"PlainHttpTopFrame", own, "http://10.213.0.2/x?y=1", "", "http://10.213.0.2/x?y=1", false, RequestStep::HoldTopFrame},
        RequestCase{"PlainHttpTopFrameRedirected", own, "http://10.213.0.2/x", "", "http://10.213.0.2/x", true, RequestStep::Refuse},
        RequestCase{"PlainHttpSubFrameOrResource", own, "http://10.213.0.2/frame", "", on_top, false, RequestStep::Refuse},
        RequestCase{"PlainHttpBeforeThePageHasAUrl", own, "http://10.213.0.2/frame", "", "", false, RequestStep::Refuse},
        RequestCase{"PlainHttpOfTheOwnOrigin", std::string("http://127.0.0.1:4711"), "http://127.0.0.1:4711/a", "", on_top, false, RequestStep::Send},
        RequestCase{"TopFrameMail", own, "mailto:a@example.sk", "", "mailto:a@example.sk", false, RequestStep::HoldTopFrame},
        RequestCase{"SubFrameMail", own, "mailto:a@example.sk", "", on_top, false, RequestStep::Refuse},
        RequestCase{"SubFramePhone", own, "tel:+421900000000", "", on_top, false, RequestStep::Refuse},
        RequestCase{"DataUrl", own, "data:image/png;base64,AAAA", "", on_top, false, RequestStep::Send},
        RequestCase{"AboutBlank", own, "about:blank", "", "about:blank", false, RequestStep::Send},
        RequestCase{"UnreadableUrl", own, "http://exa mple.com/", "", on_top, false, RequestStep::Refuse},
        RequestCase{"UnknownPage", std::nullopt, "http://10.213.0.2/", "", on_top, false, RequestStep::Send},
        // Nothing of the shell's loads this computer's files, whatever the page.
        RequestCase{"FileTopFrame", own, "file:///etc/hostname", "document", "file:///etc/hostname", false, RequestStep::RefuseLocal},
        RequestCase{"FileRedirect", own, "file:///etc/hostname", "document", on_top, true, RequestStep::RefuseLocal},
        RequestCase{"FileSubResource", own, "file:///home/user/logo.png", "image", on_top, false, RequestStep::RefuseLocal},
        RequestCase{"FileOfAnUnknownPage", std::nullopt, "file:///etc/hostname", "", "", false, RequestStep::RefuseLocal},
        RequestCase{"FileInCapitals", std::nullopt, "FILE://localhost/etc/hostname", "", "", false, RequestStep::RefuseLocal},
        RequestCase{"FileThatDoesNotParse", own, "file://exa mple/x", "", on_top, false, RequestStep::RefuseLocal},
        RequestCase{"EngineResource", own, "resource:///org/webkit/x.css", "style", on_top, false, RequestStep::Send}),
    [](const auto& info) { return std::string(info.param.name); });

// One row: the window's origin (empty for a window without one), the answered URL and the expected
// step.
struct ResponseCase {
    const char* name;
    std::string own_origin;
    std::string url;
    ResponseStep step;
};

class ResponseSteps : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseSteps, RefuseHeldAnswersAndFramesOfOtherOrigins)
{
    const auto& c = GetParam();
    EXPECT_EQ(response_step(c.own_origin, c.url), c.step);
}

// Held answers are known by their scheme alone, since one with no target is refused as well.
// Refusing another origin needs a known own origin, so with an empty one every answer is Usual.
INSTANTIATE_TEST_SUITE_P(Cases, ResponseSteps,
    ::testing::Values(ResponseCase{"OwnOrigin", own, "https://app.tovek.sk/x", ResponseStep::Usual},
        ResponseCase{"OtherOrigin", own, "https://example.com/x", ResponseStep::RefuseOtherOrigin},
        ResponseCase{"Held", own, "tovek-held:https%3A%2F%2Fexample.com%2F", ResponseStep::RefuseHeld},
        ResponseCase{"HeldWithoutTarget", own, "tovek-held:", ResponseStep::RefuseHeld},
        ResponseCase{"AboutBlank", own, "about:blank", ResponseStep::Usual},
        ResponseCase{"WindowWithoutOrigin", "", "https://example.com/x", ResponseStep::Usual}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SchemeOf, IsTheSchemeAsTheEngineReadsIt)
{
    // Leading whitespace is skipped, tabs and newlines inside the scheme are removed and letters
    // are lowercased. A scheme must start with a letter, may contain '+', may not contain a space,
    // and needs a name before the colon; when any of this fails the result is empty.
    const std::vector<std::pair<std::string, std::string>> cases{{"file:///etc/hostname", "file"}, {"FILE:///x", "file"},
        {" \t\nfile:///x", "file"}, {"fi\tl\ne:///x", "file"}, {"https://app.tovek.sk/", "https"}, {"web+app:x", "web+app"}, {"mailto:a@b.sk", "mailto"},
        {"/relative:path", ""}, {"1file:///x", ""}, {"fi le:///x", ""}, {":x", ""}, {"no-colon", ""}, {"", ""}};
    for (const auto& [url, scheme] : cases)
        EXPECT_EQ(scheme_of(url), scheme) << url;
}

TEST(RefusedLocalScheme, IsReadFromTheEnginesRefusalOfALocalUrlOnly)
{
    // engine_local_refusal is the engine's fixed message prefix, and the scheme is read from the
    // URL that follows it.
    const std::string refusal(engine_local_refusal);
    const auto engine = ConsoleSource::Security;
    EXPECT_EQ(refused_local_scheme(engine, refusal + "file:///etc/hostname"), std::optional<std::string>("file"));
    // The engine shortens long URLs in the middle; the scheme stays.
    EXPECT_EQ(refused_local_scheme(engine, refusal + "file:///home/user/\u2026/logo.png"), std::optional<std::string>("file"));
    // Each of these gives nullopt: a web URL after the prefix, the prefix alone, a cut-off prefix,
    // another message about a file URL, a bare URL and the empty string. Only the whole prefix
    // followed by a file URL counts.
    for (const std::string& text : {refusal + "https://app.tovek.sk/", refusal, refusal.substr(0, 10) + "file:///x",
             std::string("Failed to load resource: file:///etc/hostname"), std::string("file:///etc/hostname"), std::string()})
        EXPECT_EQ(refused_local_scheme(engine, text), std::nullopt) << text;
}

TEST(RefusedLocalScheme, ThePagesOwnWordsAreNeverTheEngines)
{
    // A thrown string, an uncaught error, console.log, and what the engine
    // files under no channel of its refusals.
    const std::string words = std::string(engine_local_refusal) + "file:///x";
    // The exact words still give nullopt from any source other than Security, so text a page
    // writes to the console is never read as a refusal.
    for (auto source : {ConsoleSource::JavaScript, ConsoleSource::ConsoleApi, ConsoleSource::Network, ConsoleSource::Other})
        EXPECT_EQ(refused_local_scheme(source, words), std::nullopt) << static_cast<int>(source);
}

TEST(LocalRefusalStep, StopsTheTopFrameOnlyWhileItLoadsAnotherPage)
{
    // The first argument is the URL being loaded and the second the top frame's current URL; when
    // they differ the top frame is on its way elsewhere and is the one stopped.
    EXPECT_EQ(local_refusal_step("https://app.tovek.sk/to-file", "https://app.tovek.sk/top"), LocalRefusalStep::StopTopFrame);
    EXPECT_EQ(local_refusal_step("https://app.tovek.sk/first", "about:blank"), LocalRefusalStep::StopTopFrame);
    // Equal URLs, even two empty ones, mean the top frame stays where it is, so only subframes are
    // stopped.
    EXPECT_EQ(local_refusal_step("https://app.tovek.sk/top", "https://app.tovek.sk/top"), LocalRefusalStep::StopSubFrames);
    EXPECT_EQ(local_refusal_step("", ""), LocalRefusalStep::StopSubFrames);
}

TEST(HeldNavigation, CarriesTheWholeUrlAndGivesItBack)
{
    // Everything except unreserved characters is percent-encoded, even an existing escape (%2F
    // becomes %252F), so the target decodes back exactly.
    EXPECT_EQ(held_url("https://example.com/a b?x=1&y=%2F#top"), "tovek-held:https%3A%2F%2Fexample.com%2Fa%20b%3Fx%3D1%26y%3D%252F%23top");
    // The round trip also holds for an IPv6 host, an embedded NUL and a byte that is not UTF-8;
    // the length 17 keeps the NUL and the 0xff byte in the string.
    for (const std::string& url : std::vector<std::string>{"https://example.com/a b?x=1&y=%2F#top", "http://[::1]:8080/", std::string("https://e.com/\0x\xff", 17)})
        EXPECT_EQ(held_target(held_url(url)), std::optional<std::string>(url));
}

TEST(HeldNavigation, RefusesWhatItDidNotWrite)
{
    // Refused: no prefix, an empty target, a target left unencoded, a cut-off or invalid escape,
    // and the prefix in other letter case, so the scheme match is case-sensitive.
    for (const char* held : {"https://example.com/", "tovek-held:", "tovek-held:https://example.com/", "tovek-held:%2", "tovek-held:%zz",
             "Tovek-held:https%3A"}) {
        EXPECT_EQ(held_target(held), std::nullopt) << held;
    }
}

} // namespace
} // namespace tovek::platform::frames
