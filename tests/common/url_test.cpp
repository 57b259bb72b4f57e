#include "common/url.h"

#include "support/param_name.h"

#include <gtest/gtest.h>

namespace tovek::url {
namespace {

struct OriginCase {
    const char* input;
    const char* origin; // nullptr: the URL does not parse
};

class UrlOriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(UrlOriginTest, SerialisesTheOrigin)
{
    const auto& c = GetParam();
    auto parsed = parse(c.input);
    if (!c.origin) {
        EXPECT_FALSE(parsed.ok()) << c.input << " gave " << (parsed.ok() ? origin(*parsed) : "");
        return;
    }
    ASSERT_TRUE(parsed.ok()) << c.input << ": " << parsed.error();
    EXPECT_EQ(origin(*parsed), c.origin) << c.input;
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlOriginTest,
    ::testing::Values(
        OriginCase{"https://app.tovek.sk/x", "https://app.tovek.sk"},
        OriginCase{"HTTPS://APP.Tovek.SK/Path", "https://app.tovek.sk"},
        OriginCase{"https://app.tovek.sk:443/a", "https://app.tovek.sk"},
        OriginCase{"https://app.tovek.sk:0443", "https://app.tovek.sk"},
        OriginCase{"http://app.tovek.sk:80/", "http://app.tovek.sk"},
        OriginCase{"https://app.tovek.sk:8443/", "https://app.tovek.sk:8443"},
        OriginCase{"https://app.tovek.sk:/", "https://app.tovek.sk"},
        OriginCase{"https://user:pass@app.tovek.sk/", "https://app.tovek.sk"},
        OriginCase{"https://app.tovek.sk@evil.example/", "https://evil.example"},
        OriginCase{"https://a@b@evil.example/", "https://evil.example"},
        // A backslash ends the authority of special URLs, as in browsers.
        OriginCase{"https://evil.example\\@app.tovek.sk/", "https://evil.example"},
        OriginCase{"https:\\\\app.tovek.sk\\x", "https://app.tovek.sk"},
        OriginCase{"https:app.tovek.sk", "https://app.tovek.sk"},
        OriginCase{"  https://app.tovek.sk/ \n", "https://app.tovek.sk"},
        OriginCase{"ht\ttps://app.tov\nek.sk/", "https://app.tovek.sk"},
        OriginCase{"https://app.tovek.sk?x#y", "https://app.tovek.sk"},
        OriginCase{"https://app.tovek.sk.", "https://app.tovek.sk."},
        OriginCase{"https://%61pp.tovek.sk/", "https://app.tovek.sk"},
        OriginCase{"http://127.0.0.1:47800/", "http://127.0.0.1:47800"},
        OriginCase{"http://0x7f.1:47800/", "http://127.0.0.1:47800"},
        OriginCase{"http://2130706433/", "http://127.0.0.1"},
        OriginCase{"http://0177.0.0.1/", "http://127.0.0.1"},
        OriginCase{"http://127.0.0.1./", "http://127.0.0.1"},
        OriginCase{"http://[::1]:8080/", "http://[::1]:8080"},
        OriginCase{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]"},
        OriginCase{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]"},
        OriginCase{"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]"},
        OriginCase{"blob:https://app.tovek.sk/3f1c", "https://app.tovek.sk"},
        OriginCase{"blob:file:///x", "null"},
        OriginCase{"mailto:a@b.sk", "null"},
        OriginCase{"javascript:alert(1)", "null"},
        OriginCase{"file:///etc/passwd", "null"},
        OriginCase{"data:text/html,hi", "null"},
        OriginCase{"about:blank", "null"},
        OriginCase{"/relative/path", nullptr},
        OriginCase{"", nullptr},
        OriginCase{"https://", nullptr},
        OriginCase{"https://user@/", nullptr},
        OriginCase{"https://app.tovek.sk:65536/", nullptr},
        OriginCase{"https://app.tovek.sk:8x/", nullptr},
        OriginCase{"https://app tovek.sk/", nullptr},
        OriginCase{"https://app%2etovek.sk%00/", nullptr},
        OriginCase{"https://1.2.3.4.5/", nullptr},
        OriginCase{"https://256.0.0.1/", nullptr},
        OriginCase{"https://1.2.3.0x/", "https://1.2.3.0"},
        OriginCase{"https://[::1/", nullptr},
        OriginCase{"https://[1:2:3:4:5:6:7:8:9]/", nullptr},
        // Deliberate limit: internationalised hosts are refused.
        OriginCase{"https://p\xC3\xA4ivi.example/", nullptr}),
    [](const ::testing::TestParamInfo<OriginCase>& info) { return testing::case_name(info.index, info.param.input); });

TEST(Url, DropsDefaultPortsPerScheme)
{
    EXPECT_EQ(default_port("https"), 443);
    EXPECT_EQ(default_port("ws"), 80);
    EXPECT_FALSE(default_port("mailto"));
    auto parsed = parse("wss://h:443/");
    ASSERT_TRUE(parsed.ok());
    EXPECT_FALSE(parsed->port);
}

TEST(Url, KeepsSchemeInLowerCaseAndRecordsCredentials)
{
    auto parsed = parse("MailTo:someone@example.sk");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->scheme, "mailto");
    auto with_user = parse("https://me@app.tovek.sk/");
    ASSERT_TRUE(with_user.ok());
    EXPECT_TRUE(with_user->has_credentials);
    EXPECT_EQ(with_user->rest, "/");
}

} // namespace
} // namespace tovek::url
