/*
 * Drives a running replica over HTTP to check its local page API and its static pages. The fixture
 * starts one replica process per test on a fresh database inside a temporary folder, opens the
 * company, and keeps the local session token that every /api/local request sends as a bearer
 * token. Tests record documents by POST, then read them back through the single-document, list,
 * outbox and PDF routes, and compare against the pending count of the secret-guarded status
 * action. The PDF tests write the file to disk and inspect it with the pdftotext and pdffonts
 * tools, while all_pages follows list cursors to rebuild a whole list.
 */
#include "replica_process.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

namespace tovek::testing {
namespace {

using nlohmann::json;

// Each test gets its own process and database, so the first recorded document gets seq 1 and the
// pending count starts at 0.
class ReplicaPagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ReplicaProcess::Options o;
        o.database = m_dir / "c" / "replica.db";
        m_replica = std::make_unique<ReplicaProcess>(o);
        // A port of 0 means the process never announced one, so stopping here keeps the tests from
        // running against nothing.
        ASSERT_GT(m_replica->port(), 0);
        // open_company gives an empty object when "open" fails, and at() on it then throws, so a
        // failed open also ends the setup.
        m_token = m_replica->open_company().at("token").get<std::string>();
    }
    // Declared before m_replica, so members are destroyed in reverse: the process is killed and
    // reaped before the TempDir is destroyed.
    TempDir m_dir;
    std::unique_ptr<ReplicaProcess> m_replica;
    std::string m_token;
};

TEST_F(ReplicaPagesTest, PageApiWithoutTheLocalTokenGets401)
{
    // Four wrong tokens: empty, 64 zeros, the real token with a character appended, and the real
    // token missing its first character, so near-misses must fail as plainly as an absent token.
    for (std::string token : {std::string(), std::string(64, '0'), m_token + "x", m_token.substr(1)}) {
        // The token's length labels each failing iteration without printing the token itself.
        SCOPED_TRACE(token.size());
        auto list = m_replica->page_get("/api/local/documents", token);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->status, 401);
        // A refused POST must record nothing, which the pending count of 0 at the end confirms.
        auto record = m_replica->page_post("/api/local/documents", token, sample_document("X-1"));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status, 401);
    }
    // A request with no Authorization header at all is refused the same way.
    auto none = m_replica->client().Get("/api/local/documents");
    EXPECT_EQ(none->status, 401);
    // The status action authenticates with the shell secret rather than a token, so it can still
    // read the outbox size.
    EXPECT_EQ(json::parse(m_replica->action("status")->body).at("pending"), 0);
}

TEST_F(ReplicaPagesTest, RecordedDocumentLandsInTheOutbox)
{
    auto res = m_replica->page_post("/api/local/documents", m_token, sample_document("2026-001"));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201);
    // The first document of a fresh database gets seq 1 and stays pending, and the partner's
    // accented letters must survive the round trip unchanged.
    auto document = json::parse(res->body).at("document");
    EXPECT_EQ(document.at("number"), "2026-001");
    EXPECT_EQ(document.at("partner"), "Štúdio Ďatelina s.r.o.");
    EXPECT_EQ(document.at("pending"), true);
    EXPECT_EQ(document.at("seq"), 1);

    // Recording a document also queues one document.create operation carrying the same seq and
    // number.
    auto outbox = json::parse(m_replica->page_get("/api/local/outbox", m_token)->body).at("operations");
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0].at("seq"), 1);
    EXPECT_EQ(outbox[0].at("kind"), "document.create");
    EXPECT_EQ(outbox[0].at("number"), "2026-001");

    // Fetching by the returned id must give exactly the object the POST answered.
    auto one = m_replica->page_get("/api/local/documents/" + document.at("id").get<std::string>(), m_token);
    EXPECT_EQ(json::parse(one->body), document);
    EXPECT_EQ(json::parse(m_replica->action("status")->body).at("pending"), 1);

    auto second = m_replica->page_post("/api/local/documents", m_token, sample_document("2026-002"));
    // Sequence numbers rise by one per recorded document.
    EXPECT_EQ(json::parse(second->body).at("document").at("seq"), 2);
}

// Every item of a list, page after page of `limit`, following "next"; gives
// the items and the number of pages.
std::pair<std::vector<json>, int> all_pages(const ReplicaProcess& replica, const std::string& token,
    const std::string& list, const std::string& member, int limit)
{
    std::vector<json> items;
    std::string query = "?limit=" + std::to_string(limit);
    int pages = 0;
    // The cap of 1000 pages keeps a cursor that never reaches null from looping forever; the page
    // count then reads 1000.
    while (pages < 1000) {
        auto res = replica.page_get("/api/local/" + list + query, token);
        // A failed request or a non-200 status gives -1 as the page count, together with the items
        // gathered so far.
        if (!res || res->status != 200)
            return {items, -1};
        ++pages;
        auto answer = json::parse(res->body);
        // A page holding more items than the requested limit also counts as a failure.
        if (answer.at(member).size() > static_cast<std::size_t>(limit))
            return {items, -1};
        for (const auto& item : answer.at(member))
            items.push_back(item);
        // A null next marks the last page; otherwise next is a string cursor that is passed back
        // as after.
        if (answer.at("next").is_null())
            break;
        // Each later request keeps the same limit and adds the cursor, so no page size drifts
        // between requests.
        query = "?limit=" + std::to_string(limit) + "&after=" + answer.at("next").get<std::string>();
    }
    return {items, pages};
}

// Pages of the document list join up in the list's order, without a gap or
// a repeat, even where documents share an issue date and a number (one of
// each kind); the outbox pages the same way in sequence order.
TEST_F(ReplicaPagesTest, ListsComeInPagesThatJoinUp)
{
    const char* kinds[] = {"invoice", "receipt", "expense"};
    // Three documents in a row share a number and an issue date and differ only in kind, and the
    // day cycles every four numbers: i = 7 gives P-2, receipt, day 3, and i = 19 gives P-6,
    // receipt, day 3 again.
    for (int i = 0; i < 25; ++i) {
        auto body = sample_document("P-" + std::to_string(i / 3));
        body["kind"] = kinds[i % 3];
        body["issueDate"] = "2026-12-0" + std::to_string(1 + (i / 3) % 4);
        ASSERT_EQ(m_replica->page_post("/api/local/documents", m_token, body)->status, 201);
    }
    // One page of 500 holds all 25 documents and gives the reference order to compare the paging
    // against.
    auto [whole, one_page] = all_pages(*m_replica, m_token, "documents", "documents", 500);
    ASSERT_EQ(one_page, 1);
    ASSERT_EQ(whole.size(), 25u);
    auto [paged, pages] = all_pages(*m_replica, m_token, "documents", "documents", 4);
    // 25 documents at 4 per page make six full pages and one page of a single item; an extra empty
    // page at the end would break this count.
    EXPECT_EQ(pages, 7);
    // Equal vectors mean the cursors neither skip nor repeat a document, even among documents that
    // tie on date and number.
    EXPECT_EQ(paged, whole);
    for (std::size_t i = 1; i < whole.size(); ++i) {
        auto before = whole[i - 1].at("issueDate").get<std::string>() + whole[i - 1].at("number").get<std::string>();
        auto after = whole[i].at("issueDate").get<std::string>() + whole[i].at("number").get<std::string>();
        // Date and number are compared as one string; the dates have a fixed width, so the date
        // decides unless it is equal, and the list therefore runs newest first, then by number
        // descending.
        EXPECT_GE(before, after);
    }

    auto [operations, outbox_pages] = all_pages(*m_replica, m_token, "outbox", "operations", 7);
    // 25 operations at 7 per page make pages of 7, 7, 7 and 4.
    EXPECT_EQ(outbox_pages, 4);
    ASSERT_EQ(operations.size(), 25u);
    for (std::size_t i = 0; i < operations.size(); ++i)
        EXPECT_EQ(operations[i].at("seq"), i + 1);
}

TEST_F(ReplicaPagesTest, ListAnswersAPageWhenNoLimitIsAsked)
{
    // 101 documents, one more than the default page size the checks below expect.
    for (int i = 0; i < 101; ++i)
        ASSERT_EQ(m_replica->page_post("/api/local/documents", m_token, sample_document("D-" + std::to_string(i)))->status, 201);
    auto answer = json::parse(m_replica->page_get("/api/local/documents", m_token)->body);
    // Without a limit the list answers 100 items plus a string cursor for the remaining one.
    EXPECT_EQ(answer.at("documents").size(), 100u);
    EXPECT_TRUE(answer.at("next").is_string());
    auto outbox = json::parse(m_replica->page_get("/api/local/outbox", m_token)->body);
    EXPECT_EQ(outbox.at("operations").size(), 100u);
    // With seqs 1 to 100 on the first page, the outbox cursor is the seq of its last operation.
    EXPECT_EQ(outbox.at("next"), "100");
}

TEST_F(ReplicaPagesTest, ListQueriesAreChecked)
{
    // Both lists must refuse each query: limits outside 1 to 500, a leading zero or a non-number,
    // repeated parameters, empty or malformed cursors, unknown names, a bare name, and a
    // 3000-character query.
    for (std::string query : std::vector<std::string>{"limit=0", "limit=501", "limit=01", "limit=abc", "limit=1&limit=2", "after=zz", "after=%41",
             "after=", "after=1&after=2", "other=1", "limit", std::string(3000, 'a')}) {
        // Only the first 40 characters label the trace, so the long query does not flood the
        // output.
        SCOPED_TRACE(query.substr(0, 40));
        auto documents = m_replica->page_get("/api/local/documents?" + query, m_token);
        ASSERT_TRUE(documents);
        EXPECT_EQ(documents->status, 400);
        auto outbox = m_replica->page_get("/api/local/outbox?" + query, m_token);
        ASSERT_TRUE(outbox);
        EXPECT_EQ(outbox->status, 400);
    }
    // A cursor that is hex but not ours.
    EXPECT_EQ(m_replica->page_get("/api/local/documents?after=41", m_token)->status, 400);
    // 500 is the largest accepted limit, one below the refused 501.
    EXPECT_EQ(m_replica->page_get("/api/local/documents?limit=500", m_token)->status, 200);
}

TEST_F(ReplicaPagesTest, DocumentFieldsAreChecked)
{
    // Each case puts one bad value into an otherwise valid body.
    struct Case {
        const char* field;
        json value;
    };
    // Cases cover an unknown kind, an empty or 65-character number, an impossible or wrongly
    // formatted date, a line break in the partner, a fractional, textual or very large amount, a
    // lowercase currency, and a number as the note.
    std::vector<Case> cases = {
        {"kind", "loan"}, {"number", ""}, {"number", std::string(65, '1')}, {"issueDate", "2026-02-30"},
        {"issueDate", "12.1.2026"}, {"partner", "a\nb"}, {"totalCents", 1.5}, {"totalCents", "100"},
        {"totalCents", 200000000000000000}, {"currency", "eur"}, {"note", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto body = sample_document("F-1");
        body[c.field] = c.value;
        auto res = m_replica->page_post("/api/local/documents", m_token, body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        // The detail message must name the field at fault.
        EXPECT_NE(json::parse(res->body).at("detail").get<std::string>().find(c.field), std::string::npos);
    }
    // None of the refused bodies reached the outbox.
    EXPECT_EQ(json::parse(m_replica->action("status")->body).at("pending"), 0);
}

TEST_F(ReplicaPagesTest, SameNumberTwiceIsRefused)
{
    ASSERT_EQ(m_replica->page_post("/api/local/documents", m_token, sample_document("DUP"))->status, 201);
    // A second document with an already recorded number gets 409 Conflict and leaves the outbox at
    // one operation.
    auto again = m_replica->page_post("/api/local/documents", m_token, sample_document("DUP"));
    EXPECT_EQ(again->status, 409);
    EXPECT_EQ(json::parse(m_replica->action("status")->body).at("pending"), 1);
}

// Drops every whitespace byte, so texts can be compared however a tool broke their lines.
std::string without_spaces(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // The cast to unsigned char keeps UTF-8 bytes of accented letters, which are negative as
        // plain char, valid arguments for std::isspace.
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += c;
    }
    return out;
}

TEST_F(ReplicaPagesTest, DocumentPdfIsAPdf)
{
    auto res = m_replica->page_post("/api/local/documents", m_token, sample_document("PDF-1"));
    auto id = json::parse(res->body).at("document").at("id").get<std::string>();
    auto pdf = m_replica->page_get("/api/local/documents/" + id + "/pdf", m_token);
    ASSERT_TRUE(pdf);
    EXPECT_EQ(pdf->status, 200);
    EXPECT_EQ(pdf->get_header_value("Content-Type"), "application/pdf");
    // rfind from position 0 can only match at the start, so the body must begin with the PDF
    // header.
    EXPECT_EQ(pdf->body.rfind("%PDF-", 0), 0u);
    auto file = m_dir / "PDF-1.pdf";
    testing::write_file(file, pdf->body);
    // pdftotext with - prints the extracted text to standard output, and the title must be found
    // there as real text.
    EXPECT_NE(command_output("pdftotext '" + file.string() + "' -").find("Faktúra PDF-1"), std::string::npos);
    // A well-formed id that names no document gives 404.
    auto missing = m_replica->page_get("/api/local/documents/00000000-0000-4000-8000-000000000000/pdf", m_token);
    EXPECT_EQ(missing->status, 404);
}

// Every letter of the document reaches the PDF as text that can be searched
// and copied, in fonts the file carries, and lines too long for the page
// wrap inside its margins.
TEST_F(ReplicaPagesTest, DocumentPdfPrintsEveryLetterInAnEmbeddedFontAndWrapsLongLines)
{
    // 5 + 59 = 64 characters, the longest number accepted, since 65 is refused by the field
    // checks.
    const std::string number = "2026/" + std::string(59, '7'); // wider than the page at the title's size
    const std::string partner = "áäčďéíĺľňóôŕšťúýž ÁÄČĎÉÍĹĽŇÓÔŔŠŤÚÝŽ Žltý kôň";
    std::string note = "Jiří Dvořák z Ústí, Růžena Němcová a Jürgen Größe-Köhler:";
    // size() counts bytes, so the note grows by whole sentences until it holds at least 600 bytes
    // of UTF-8, far wider than one line.
    while (note.size() < 600)
        note += " ďalšia dlhá veta poznámky, ktorá sa nezmestí na jeden riadok";
    auto body = sample_document(number);
    body["partner"] = partner;
    body["note"] = note;
    // -123456 cents must print as -1234,56 EUR, with a decimal comma and two cent digits.
    body["totalCents"] = -123456;
    auto res = m_replica->page_post("/api/local/documents", m_token, body);
    // On failure the response body is printed to show which field was refused.
    ASSERT_EQ(res->status, 201) << res->body;
    auto id = json::parse(res->body).at("document").at("id").get<std::string>();
    auto pdf = m_replica->page_get("/api/local/documents/" + id + "/pdf", m_token);
    ASSERT_TRUE(pdf);
    ASSERT_EQ(pdf->status, 200);
    auto file = m_dir / "letters.pdf";
    testing::write_file(file, pdf->body);

    // The text in the order of the fields, however the lines break.
    auto text = command_output("pdftotext '" + file.string() + "' -");
    // Whitespace is dropped on both sides, so wrapped lines and extra spaces do not matter, but
    // every letter must appear in this order.
    EXPECT_EQ(without_spaces(text),
        without_spaces("Faktúra " + number + "Tovek" + "Dátum vystavenia: 2026-12-01" + "Partner: " + partner + "Suma: -1234,56 EUR"
            + "Poznámka: " + note + "Zaznamenané offline, čaká na odoslanie."))
        << text;

    // Every font is embedded and maps its glyphs back to Unicode.
    auto fonts = command_output("pdffonts '" + file.string() + "'");
    std::istringstream rows(fonts);
    std::string row;
    int listed = 0;
    // Skips the first two rows and any blank ones; every other row describes one font.
    for (int i = 0; std::getline(rows, row); ++i) {
        if (i < 2 || row.empty())
            continue; // the heading and its rule
        ++listed;
        std::istringstream columns(row);
        std::vector<std::string> words{std::istream_iterator<std::string>(columns), std::istream_iterator<std::string>()};
        // Columns are counted from the end because the name and type columns can themselves
        // contain spaces.
        ASSERT_GE(words.size(), 5u) << row;
        // ... emb sub uni object ID: the three answers before the last two.
        auto last = words.size() - 1;
        EXPECT_EQ(words[last - 4], "yes") << "embedded: " << row;
        EXPECT_EQ(words[last - 2], "yes") << "Unicode map: " << row;
    }
    // At least one font row must have been checked, so the loop cannot pass with nothing to check.
    EXPECT_GT(listed, 0) << fonts;

    // Each word lies within the side margins of the A4 page, on more lines
    // than there are fields.
    auto boxes = command_output("pdftotext -bbox '" + file.string() + "' -");
    // Captures xMin, yMin and xMax of each word box in the -bbox output.
    std::regex word(R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)")re");
    std::set<std::string> lines;
    int words_seen = 0;
    for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), word); it != std::sregex_iterator(); ++it) {
        ++words_seen;
        // Left edges at 55 points or more and right edges at 540 or less keep each word inside the
        // 595-point-wide page with side margins.
        EXPECT_GE(std::stod((*it)[1]), 55.0) << (*it)[0];
        EXPECT_LE(std::stod((*it)[3]), 540.0) << (*it)[0];
        // Words on one line share yMin, so the set counts distinct lines.
        lines.insert((*it)[2]);
    }
    EXPECT_GT(words_seen, 0) << boxes;
    EXPECT_GT(lines.size(), 7u + 3u);
    // 595 by 842 points is the A4 page size.
    EXPECT_NE(boxes.find(R"(<page width="595.000000" height="842.000000">)"), std::string::npos);
}

TEST_F(ReplicaPagesTest, EveryScreenPathServesTheApplicationPage)
{
    auto index = m_replica->client().Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_NE(index->body.find("<html"), std::string::npos);
    // Screen paths, including ones that try to climb out of the content folder, must all answer
    // the application page rather than any other file.
    for (std::string path : {"/documents/42", "/documents/42/edit?tab=1", "/../../etc/passwd", "/%2e%2e/secret"}) {
        SCOPED_TRACE(path);
        auto res = m_replica->client().Get(path.c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // The answer must be byte-for-byte the root page.
        EXPECT_EQ(res->body, index->body);
        // Each answer carries a policy that limits sources to the same origin.
        EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    }
    // An unknown path under /api is not treated as a screen path and gets 404.
    EXPECT_EQ(m_replica->client().Get("/api/unknown")->status, 404);
}

} // namespace
} // namespace tovek::testing

namespace tovek::testing {
namespace {

TEST_F(ReplicaPagesTest, ContentFolderFilesComeWithTheirTypes)
{
    struct File {
        const char* path;
        const char* type;
        const char* holds;
    };
    // Each static file must come with its media type and charset and hold a marker string that
    // shows it is the right file.
    for (const auto& file : {File{"/index.html", "text/html; charset=utf-8", "lang=\"sk\""},
             File{"/app.js", "text/javascript; charset=utf-8", "__TOVEK_INVOKE__"},
             File{"/app.css", "text/css; charset=utf-8", "@media print"}}) {
        SCOPED_TRACE(file.path);
        auto res = m_replica->client().Get(file.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), file.type);
        EXPECT_NE(res->body.find(file.holds), std::string::npos);
    }
}

TEST_F(ReplicaPagesTest, ApplicationPageHasNoInlineScriptOrStyle)
{
    // The pages are served with a same-origin-only policy, so everything
    // must come from files of the content folder.
    auto page = m_replica->client().Get("/")->body;
    // The script must load from /app.js; a bare script tag, a style element, a style attribute or
    // an event-handler attribute would be inline content that the policy blocks.
    EXPECT_NE(page.find("<script src=\"/app.js\""), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(page.find("<style"), std::string::npos);
    EXPECT_EQ(page.find(" style="), std::string::npos);
    // Matches attributes such as onclick= preceded by a space.
    EXPECT_FALSE(std::regex_search(page, std::regex(R"( on[a-z]+=)")));
}

} // namespace
} // namespace tovek::testing
