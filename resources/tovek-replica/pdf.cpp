#include "pdf.h"

#include "common/utf8.h"

#include <cairo-pdf.h>
#include <fmt/format.h>
#include <pango/pangocairo.h>

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tovek::replica {
namespace {

// A4 in points, the text 56 points from the left and right edges; the first
// line's baseline 52 points below the top, the next field's the font size
// plus 12 points below the last line of the one before.
constexpr double page_width = 595;
constexpr double page_height = 842;
constexpr double margin = 56;
constexpr double first_baseline = 52;
constexpr double field_gap = 12;
constexpr const char* face = "DejaVu Sans, sans-serif";

// Pango, cairo and the libraries below them (fontconfig, FreeType,
// HarfBuzz, GLib, X11's client libraries through cairo) are loaded with the
// first document, not linked: linked, the system loaded and relocated their
// forty-odd libraries at every start of the sidecar, which the offline
// start waits for, to make a PDF that most sessions never ask for. Every
// function used is looked up once from libpangocairo, whose dependencies
// bring the rest; the library stays loaded for the life of the process.
#define TOVEK_PANGO_CAIRO_FUNCTIONS(X)                                                                                  \
    X(g_free)                                                                                                          \
    X(g_object_unref)                                                                                                  \
    X(g_utf8_make_valid)                                                                                               \
    X(cairo_create)                                                                                                    \
    X(cairo_destroy)                                                                                                   \
    X(cairo_font_options_create)                                                                                       \
    X(cairo_font_options_destroy)                                                                                      \
    X(cairo_font_options_set_hint_metrics)                                                                             \
    X(cairo_font_options_set_hint_style)                                                                               \
    X(cairo_move_to)                                                                                                   \
    X(cairo_pdf_surface_create_for_stream)                                                                             \
    X(cairo_pdf_surface_set_metadata)                                                                                  \
    X(cairo_set_source_rgb)                                                                                            \
    X(cairo_show_page)                                                                                                 \
    X(cairo_status)                                                                                                    \
    X(cairo_status_to_string)                                                                                          \
    X(cairo_surface_destroy)                                                                                           \
    X(cairo_surface_finish)                                                                                            \
    X(cairo_surface_status)                                                                                            \
    X(pango_cairo_context_set_font_options)                                                                            \
    X(pango_cairo_font_map_new)                                                                                        \
    X(pango_cairo_show_layout_line)                                                                                    \
    X(pango_cairo_update_context)                                                                                      \
    X(pango_font_description_free)                                                                                     \
    X(pango_font_description_from_string)                                                                              \
    X(pango_font_description_set_absolute_size)                                                                        \
    X(pango_font_map_create_context)                                                                                   \
    X(pango_layout_get_iter)                                                                                           \
    X(pango_layout_iter_free)                                                                                          \
    X(pango_layout_iter_get_baseline)                                                                                  \
    X(pango_layout_iter_get_line_readonly)                                                                             \
    X(pango_layout_iter_next_line)                                                                                     \
    X(pango_layout_new)                                                                                                \
    X(pango_layout_set_font_description)                                                                               \
    X(pango_layout_set_text)                                                                                           \
    X(pango_layout_set_width)                                                                                          \
    X(pango_layout_set_wrap)

struct PangoCairo {
#define TOVEK_DECLARE(name) decltype(&::name) name = nullptr;
    TOVEK_PANGO_CAIRO_FUNCTIONS(TOVEK_DECLARE)
#undef TOVEK_DECLARE
    // One font map serves every document.
    PangoFontMap* font_map = nullptr;
};

PangoCairo load_pango_cairo()
{
    void* library = ::dlopen("libpangocairo-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw std::runtime_error("Pango for cairo (libpangocairo-1.0.so.0) could not be loaded");
    PangoCairo functions;
#define TOVEK_LOOK_UP(name)                                                                                            \
    functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));                                     \
    if (!functions.name)                                                                                               \
        throw std::runtime_error("Pango for cairo lacks " #name);
    TOVEK_PANGO_CAIRO_FUNCTIONS(TOVEK_LOOK_UP)
#undef TOVEK_LOOK_UP
    functions.font_map = functions.pango_cairo_font_map_new();
    return functions;
}

// Pango objects are not shared between threads: documents are set one at a
// time, under this lock.
std::mutex font_mutex;

// The loaded functions; throws while they cannot be loaded. Called with
// font_mutex held.
const PangoCairo& pango_cairo()
{
    static const PangoCairo functions = load_pango_cairo();
    return functions;
}

struct SurfaceFree {
    void operator()(cairo_surface_t* surface) const { pango_cairo().cairo_surface_destroy(surface); }
};
struct ContextFree {
    void operator()(cairo_t* cr) const { pango_cairo().cairo_destroy(cr); }
};
struct FontOptionsFree {
    void operator()(cairo_font_options_t* options) const { pango_cairo().cairo_font_options_destroy(options); }
};
struct GObjectFree {
    void operator()(gpointer object) const { pango_cairo().g_object_unref(object); }
};
struct FontFree {
    void operator()(PangoFontDescription* font) const { pango_cairo().pango_font_description_free(font); }
};
struct IterFree {
    void operator()(PangoLayoutIter* iter) const { pango_cairo().pango_layout_iter_free(iter); }
};
struct CharsFree {
    void operator()(gchar* text) const { pango_cairo().g_free(text); }
};

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) noexcept
{
    try {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    } catch (...) {
        return CAIRO_STATUS_WRITE_ERROR;
    }
}

// Unicode's noncharacters, which cairo refuses in the text it embeds.
bool noncharacter(char32_t c)
{
    return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// The text as Pango and cairo take it: well-formed UTF-8 (a malformed byte
// and a noncharacter become U+FFFD) on one line, control characters as
// spaces.
std::string printable(const PangoCairo& pc, std::string_view text)
{
    std::string valid;
    if (is_valid_utf8(text)) {
        valid.assign(text);
    } else {
        std::unique_ptr<gchar, CharsFree> made(pc.g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
        valid.assign(made.get());
    }
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        auto lead = static_cast<unsigned char>(valid[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        if (c < 0x20 || c == 0x7F)
            out += ' ';
        else if (noncharacter(c))
            out += "\xEF\xBF\xBD";
        else
            out.append(valid, i, length);
        i += length;
    }
    return out;
}

struct Field {
    double size;
    std::string text;
};

std::vector<Field> fields(const Document& document, const std::string& company_name)
{
    return {
        {18, fmt::format("{} {}", document_kind_label(document.kind), document.number)},
        {11, company_name.empty() ? std::string("Tovek") : company_name},
        {11, "Dátum vystavenia: " + document.issue_date},
        {11, "Partner: " + document.partner},
        {11, "Suma: " + amount_text(document.total_cents, document.currency)},
        {11, "Poznámka: " + document.note},
        {9, document.pending ? "Zaznamenané offline, čaká na odoslanie." : "Synchronizované so serverom."},
    };
}

// Sets `field` line by line from the baseline `baseline` (points below the
// top of the page), starting a new page where a line would pass the bottom
// margin; gives the baseline of the field that follows.
double set_field(const PangoCairo& pc, cairo_t* cr, PangoLayout* layout, const Field& field, double baseline)
{
    std::unique_ptr<PangoFontDescription, FontFree> font(pc.pango_font_description_from_string(face));
    pc.pango_font_description_set_absolute_size(font.get(), field.size * PANGO_SCALE);
    pc.pango_layout_set_font_description(layout, font.get());
    auto text = printable(pc, field.text);
    pc.pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));

    std::unique_ptr<PangoLayoutIter, IterFree> line(pc.pango_layout_get_iter(layout));
    std::optional<int> previous;
    do {
        int line_baseline = pc.pango_layout_iter_get_baseline(line.get());
        if (previous)
            baseline += static_cast<double>(line_baseline - *previous) / PANGO_SCALE;
        previous = line_baseline;
        if (baseline > page_height - margin) {
            pc.cairo_show_page(cr);
            baseline = first_baseline;
        }
        pc.cairo_move_to(cr, margin, baseline);
        pc.pango_cairo_show_layout_line(cr, pc.pango_layout_iter_get_line_readonly(line.get()));
    } while (pc.pango_layout_iter_next_line(line.get()));
    return baseline + field.size + field_gap;
}

void check(const PangoCairo& pc, cairo_status_t status)
{
    if (status != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(std::string("the document could not be set as a PDF: ") + pc.cairo_status_to_string(status));
}

} // namespace

std::string document_pdf(const Document& document, const std::string& company_name)
{
    auto content = fields(document, company_name);
    std::string pdf;
    std::lock_guard lock(font_mutex);
    const PangoCairo& pc = pango_cairo();
    std::unique_ptr<cairo_surface_t, SurfaceFree> surface(pc.cairo_pdf_surface_create_for_stream(append, &pdf, page_width, page_height));
    check(pc, pc.cairo_surface_status(surface.get()));
    pc.cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, printable(pc, content.front().text).c_str());
    pc.cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Tovek");
    {
        std::unique_ptr<cairo_t, ContextFree> cr(pc.cairo_create(surface.get()));
        std::unique_ptr<PangoContext, GObjectFree> context(pc.pango_font_map_create_context(pc.font_map));
        // Glyphs keep their outline metrics: nothing is fitted to a pixel grid
        // that a PDF does not have.
        std::unique_ptr<cairo_font_options_t, FontOptionsFree> options(pc.cairo_font_options_create());
        pc.cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
        pc.cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
        pc.pango_cairo_context_set_font_options(context.get(), options.get());
        pc.pango_cairo_update_context(cr.get(), context.get());
        std::unique_ptr<PangoLayout, GObjectFree> layout(pc.pango_layout_new(context.get()));
        pc.pango_layout_set_width(layout.get(), static_cast<int>((page_width - 2 * margin) * PANGO_SCALE));
        pc.pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);

        pc.cairo_set_source_rgb(cr.get(), 0, 0, 0);
        double baseline = first_baseline;
        for (const auto& field : content)
            baseline = set_field(pc, cr.get(), layout.get(), field, baseline);
        check(pc, pc.cairo_status(cr.get()));
    }
    pc.cairo_surface_finish(surface.get());
    check(pc, pc.cairo_surface_status(surface.get()));
    return pdf;
}

std::string amount_text(std::int64_t cents, const std::string& currency)
{
    bool negative = cents < 0;
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
    return fmt::format("{}{},{:02} {}", negative ? "-" : "", magnitude / 100, magnitude % 100, currency);
}

} // namespace tovek::replica

#if defined(__SANITIZE_ADDRESS__)
#define TOVEK_LEAKS_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVEK_LEAKS_CHECKED 1
#endif
#endif

#ifdef TOVEK_LEAKS_CHECKED
// Fontconfig keeps the fonts it matched for the life of the process, in
// caches that LeakSanitizer cannot see from any pointer it scans. They are
// not ours to free; everything else is still reported.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
#endif
