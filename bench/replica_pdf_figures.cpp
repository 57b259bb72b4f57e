// The PDF of one document as tovek-replica sets it (Pango on cairo, the font
// embedded), beside the writer it replaced: that one wrote Helvetica in
// Windows-1252 by hand and lost every letter outside it. Its code lives only
// here, as the comparison. Both run in this process on the same document,
// in alternating blocks; the first document of the new writer (the font
// set-up) is printed on its own.
#include "replica_pdf_figures.h"

#include "pdf.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace tovek::bench {
namespace {

using Clock = std::chrono::steady_clock;

namespace former {

// Decodes one UTF-8 sequence starting at i and moves i past it. The lead byte gives the length:
// below 0x80 one byte, top bits 110 two, 1110 three, 11110 four, anything else none. Each of these
// failures moves i by one byte only and yields U+FFFD, so decoding resumes at the very next byte:
// a bad lead byte, a sequence that would run past the end, or a continuation byte whose top bits
// are not 10.
char32_t next_code_point(std::string_view text, std::size_t& i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char first = byte(i);
    int length = first < 0x80 ? 1 : (first >> 5) == 6 ? 2 : (first >> 4) == 14 ? 3 : (first >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For "ž" (C5 BE): 0xC5 & 0x1F = 0x05, then (0x05 << 6) | (0xBE & 0x3F) = 0x17E.
    char32_t cp = length == 1 ? first : first & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += static_cast<std::size_t>(length);
    return cp;
}

// Maps a code point to one byte. ASCII and U+00A0 to U+00FF pass through as the same byte value,
// the table is searched next, and anything else becomes '?'. That includes the U+FFFD returned for
// a bad sequence.
char windows1252(char32_t cp)
{
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<char>(cp);
    struct Mapping {
        char32_t from;
        char to;
    };
    // Some entries keep a letter as a byte of its own; others fall back to the plain letter
    // without its mark.
    static constexpr Mapping table[] = {
        {U'Š', '\x8A'}, {U'š', '\x9A'}, {U'Ž', '\x8E'}, {U'ž', '\x9E'}, {U'€', '\x80'}, {U'–', '\x96'},
        {U'Č', 'C'}, {U'č', 'c'}, {U'Ď', 'D'}, {U'ď', 'd'}, {U'Ľ', 'L'}, {U'ľ', 'l'}, {U'Ĺ', 'L'}, {U'ĺ', 'l'},
        {U'Ň', 'N'}, {U'ň', 'n'}, {U'Ŕ', 'R'}, {U'ŕ', 'r'}, {U'Ť', 'T'}, {U'ť', 't'},
    };
    for (const auto& mapping : table) {
        if (mapping.from == cp)
            return mapping.to;
    }
    return '?';
}

// Builds the body of a PDF literal string, one output byte per decoded code point.
std::string pdf_text(std::string_view utf8)
{
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        char c = windows1252(next_code_point(utf8, i));
        // Parentheses delimit a literal string and a backslash starts an escape, so these three
        // get a backslash before them to keep the string closed where it should be.
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        // The unsigned cast keeps bytes 0x80 and above from comparing as negative, so only control
        // bytes are turned into spaces.
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
        out += c;
    }
    return out;
}

// Writes a whole one-page PDF by hand. An empty company_name falls back to "Tovek".
std::string document_pdf(const replica::Document& document, const std::string& company_name)
{
    std::vector<std::pair<int, std::string>> lines = {
        {18, fmt::format("{} {}", replica::document_kind_label(document.kind), document.number)},
        {11, company_name.empty() ? std::string("Tovek") : company_name},
        {11, "Dátum vystavenia: " + document.issue_date},
        {11, "Partner: " + document.partner},
        {11, "Suma: " + replica::amount_text(document.total_cents, document.currency)},
        {11, "Poznámka: " + document.note},
        {9, document.pending ? "Zaznamenané offline, čaká na odoslanie." : "Synchronizované so serverom."},
    };
    // Each line sets an absolute text matrix at x = 56 and then moves down by its size plus 12
    // points. The 18-point title sits at 790, the first 11-point line at 760 and the next at 737.
    std::string stream = "BT\n";
    int y = 790;
    for (const auto& [size, text] : lines) {
        stream += fmt::format("/F1 {} Tf 1 0 0 1 56 {} Tm ({}) Tj\n", size, y, pdf_text(text));
        y -= size + 12;
    }
    stream += "ET\n";

    // Object numbers come from the position in this vector (index + 1). The references 2 0 R, 3 0
    // R, 4 0 R and 5 0 R hold only while this order stays.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        fmt::format("<< /Length {} >>\nstream\n{}endstream", stream.size(), stream),
    };
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The cross-reference table needs the byte offset where each "N 0 obj" begins, so the
        // offset is taken before the object is appended.
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    auto xref = pdf.size();
    // Entry 0 is the head of the free list, so the count and /Size are the object count plus one,
    // here 6. Each offset is zero-padded to ten digits.
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (auto offset : offsets)
        pdf += fmt::format("{:010} 00000 n \n", offset);
    // startxref gives the byte offset where "xref" begins.
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return pdf;
}

} // namespace former

// A fixed document whose partner and note hold letters that windows1252 only gets through its
// table or its fallback.
replica::Document sample()
{
    replica::Document document;
    document.id = "00000000-0000-4000-8000-000000000001";
    document.kind = replica::DocumentKind::Invoice;
    document.number = "2026-001";
    document.issue_date = "2026-12-12";
    document.partner = "Žltý kôň, s.r.o., Ľubovnianska 7, Ďumbier";
    document.total_cents = 123456;
    document.currency = "EUR";
    document.note = "Dodávka podľa objednávky č. 42, splatná do štrnástich dní; ďakujeme za spoluprácu.";
    document.pending = true;
    return document;
}

// Sorts a copy and takes the element at size / 2, which is the upper of the two middle values for
// an even count. An empty vector gives 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Times one call of `one`, including its result's size(), and stores that size in bytes. Each call
// overwrites it, so the printed sizes come from the last call.
template <typename F> double microseconds(F&& one, std::size_t& bytes)
{
    auto start = Clock::now();
    bytes = one().size();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

} // namespace

void print_pdf_figures(const std::string& note)
{
    const auto document = sample();
    const std::string company = "Firma c0ffee00 s.r.o.";
    std::size_t new_bytes = 0;
    std::size_t old_bytes = 0;
    // Timed before any other call so that its one-time cost stays out of the medians.
    double first = microseconds([&] { return replica::document_pdf(document, company); }, new_bytes);

    constexpr int blocks = 20;
    constexpr int per_block = 25;
    std::vector<double> now_us;
    std::vector<double> former_us;
    // 20 blocks of 25 calls give 500 samples per writer, with the two writers taking turns block
    // by block.
    for (int block = 0; block < blocks; ++block) {
        for (int i = 0; i < per_block; ++i)
            now_us.push_back(microseconds([&] { return replica::document_pdf(document, company); }, new_bytes));
        for (int i = 0; i < per_block; ++i)
            former_us.push_back(microseconds([&] { return former::document_pdf(document, company); }, old_bytes));
    }
    double now = median(now_us);
    double before = median(former_us);
    // The factor on the second line is the new writer's median divided by the former's, or 0 when
    // the former's median is 0.
    std::printf("%-44s %9.0f us p50 (%zu bytes); the first document %.1f ms with the font set-up   %s\n",
        "PDF of one document, Pango on cairo", now, new_bytes, first / 1000, note.c_str());
    std::printf("%-44s %9.1f us p50 (%zu bytes, Helvetica without the letters outside Windows-1252); %.0fx   %s\n",
        "PDF of one document, the former writer", before, old_bytes, before > 0 ? now / before : 0.0, note.c_str());
}

} // namespace tovek::bench
