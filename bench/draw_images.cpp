// Draws the benchmark's input images, the same bytes on every run:
//
//   bench_draw page|drawing|gray8|gray12|gray16 out.pnm
//
//   page     A4 at 300 dpi (2480 x 3508), lines of text-like glyphs
//   drawing  10000 x 14000 line drawing: frame, grid, strokes, circles,
//            hatched boxes and a lettered title block
//   gray8    2000 x 2000 gray picture, maxval 255
//   gray12   the same picture with maxval 4095
//   gray16   the same picture with maxval 65535
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A fixed generator, so that the pictures never depend on the library.
struct random_source {
    std::uint64_t state;
    std::uint32_t next()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
    int between(int low, int high) { return low + below(high - low + 1); }
};

struct canvas {
    int width;
    int height;
    std::vector<unsigned char> pixels; // one byte per pixel, 1 black

    canvas(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h) {}

    void dot(int x, int y, int size)
    {
        for (int dy = 0; dy < size; ++dy)
            for (int dx = 0; dx < size; ++dx) {
                int px = x + dx, py = y + dy;
                if (px >= 0 && py >= 0 && px < width && py < height)
                    pixels[static_cast<std::size_t>(py) * width + px] = 1;
            }
    }

    void line(int x0, int y0, int x1, int y1, int size)
    {
        int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
        int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
        int error = dx + dy;
        for (;;) {
            dot(x0, y0, size);
            if (x0 == x1 && y0 == y1)
                return;
            int twice = 2 * error;
            if (twice >= dy) {
                error += dy;
                x0 += sx;
            }
            if (twice <= dx) {
                error += dx;
                y0 += sy;
            }
        }
    }

    void circle(int cx, int cy, int r, int size)
    {
        int x = r, y = 0, error = 1 - r;
        while (x >= y) {
            const int points[8][2] = {{x, y}, {y, x}, {-y, x}, {-x, y},
                                      {-x, -y}, {-y, -x}, {y, -x}, {x, -y}};
            for (const auto& p : points)
                dot(cx + p[0], cy + p[1], size);
            ++y;
            if (error < 0) {
                error += 2 * y + 1;
            } else {
                --x;
                error += 2 * (y - x) + 1;
            }
        }
    }

    void box(int x0, int y0, int x1, int y1, int size)
    {
        line(x0, y0, x1, y0, size);
        line(x1, y0, x1, y1, size);
        line(x1, y1, x0, y1, size);
        line(x0, y1, x0, y0, size);
    }
};

// A font of glyphs made of strokes between points of a 4 x 6 grid, with
// some letters rising above or hanging below the line, as in text.
struct glyph {
    std::vector<int> strokes; // x0 y0 x1 y1 in grid units, y down
    int width;                // advance in grid columns
};

std::vector<glyph> make_font(random_source& random)
{
    std::vector<glyph> font(80);
    for (auto& g : font) {
        g.width = random.between(2, 4);
        int top = random.below(3) == 0 ? 0 : 2;      // ascender or x-height
        int bottom = random.below(6) == 0 ? 8 : 6;   // descender or baseline
        int strokes = random.between(2, 4);
        for (int s = 0; s < strokes; ++s) {
            g.strokes.push_back(random.between(0, g.width));
            g.strokes.push_back(random.between(top, bottom));
            g.strokes.push_back(random.between(0, g.width));
            g.strokes.push_back(random.between(top, bottom));
        }
    }
    return font;
}

// Sets a run of text from x; unit is the size of a grid step in pixels.
// Returns the x where the text ends.
int draw_word(canvas& c, const std::vector<glyph>& font, random_source& random,
              int x, int baseline, int letters, int unit, int pen)
{
    for (int i = 0; i < letters; ++i) {
        const glyph& g = font[static_cast<std::size_t>(random.below(static_cast<int>(font.size())))];
        int top = baseline - 6 * unit;
        for (std::size_t s = 0; s < g.strokes.size(); s += 4)
            c.line(x + g.strokes[s] * unit, top + g.strokes[s + 1] * unit,
                   x + g.strokes[s + 2] * unit, top + g.strokes[s + 3] * unit, pen);
        x += (g.width + 1) * unit + pen;
    }
    return x;
}

void draw_text_block(canvas& c, const std::vector<glyph>& font, random_source& random,
                     int left, int top, int right, int bottom, int unit, int pen,
                     int leading)
{
    int space = 3 * unit;
    for (int baseline = top + 6 * unit; baseline + 2 * unit < bottom; baseline += leading) {
        if (random.below(9) == 0)
            continue; // a paragraph break
        int x = left + (random.below(12) == 0 ? 6 * unit : 0);
        int end = random.below(8) == 0 ? left + (right - left) * random.between(30, 80) / 100 : right;
        for (;;) {
            int letters = random.between(1, 9);
            if (x + letters * 4 * unit > end)
                break;
            x = draw_word(c, font, random, x, baseline, letters, unit, pen) + space;
        }
    }
}

canvas draw_page()
{
    random_source random {0x70616765};
    std::vector<glyph> font = make_font(random);
    canvas c(2480, 3508);
    // A heading, then body text in two blocks with a rule between them.
    draw_word(c, font, random, 300, 420, 14, 9, 6);
    draw_text_block(c, font, random, 300, 520, 2180, 1900, 4, 3, 50);
    c.line(300, 1930, 2180, 1930, 3);
    draw_text_block(c, font, random, 300, 1980, 2180, 3200, 4, 3, 50);
    draw_word(c, font, random, 1200, 3320, 3, 4, 3); // page number
    return c;
}

canvas draw_drawing()
{
    random_source random {0x64726177};
    std::vector<glyph> font = make_font(random);
    canvas c(10000, 14000);
    c.box(200, 200, 9799, 13799, 8);
    c.box(260, 260, 9739, 13739, 3);
    for (int x = 1000; x < 9700; x += 1000)
        c.line(x, 260, x, 300, 3);
    for (int y = 1000; y < 13700; y += 1000)
        c.line(260, y, 300, y, 3);
    // Parts: outlines with holes, centre lines and dimension strokes.
    for (int part = 0; part < 60; ++part) {
        int x0 = random.between(500, 8000), y0 = random.between(500, 11000);
        int x1 = x0 + random.between(300, 1500), y1 = y0 + random.between(300, 1500);
        c.box(x0, y0, x1, y1, 5);
        for (int hole = random.below(5); hole > 0; --hole)
            c.circle(random.between(x0 + 80, x1 - 80), random.between(y0 + 80, y1 - 80),
                     random.between(20, 70), 4);
        c.line((x0 + x1) / 2, y0 - 100, (x0 + x1) / 2, y1 + 100, 2);
        c.line(x0, y1 + 150, x1, y1 + 150, 2);
        draw_word(c, font, random, (x0 + x1) / 2 - 60, y1 + 130, 4, 5, 3);
        if (random.below(3) == 0) // a hatched section
            for (int d = 40; d < (x1 - x0) + (y1 - y0); d += 40) {
                int ax = x0 + std::min(d, x1 - x0), ay = y0 + std::max(0, d - (x1 - x0));
                int bx = x0 + std::max(0, d - (y1 - y0)), by = y0 + std::min(d, y1 - y0);
                c.line(ax, ay, bx, by, 2);
            }
    }
    for (int stroke = 0; stroke < 400; ++stroke) {
        int x0 = random.between(400, 9600), y0 = random.between(400, 11800);
        int length = random.between(100, 2500);
        if (random.below(2) == 0)
            c.line(x0, y0, std::min(9600, x0 + length), y0, 3);
        else
            c.line(x0, y0, x0, std::min(11800, y0 + length), 3);
    }
    for (int arc = 0; arc < 80; ++arc)
        c.circle(random.between(800, 9200), random.between(800, 11000),
                 random.between(100, 700), 3);
    // The title block: ruled cells of lettering.
    c.box(6000, 12000, 9739, 13739, 6);
    for (int y = 12350; y < 13739; y += 350)
        c.line(6000, y, 9739, y, 3);
    draw_text_block(c, font, random, 6100, 12040, 9600, 13700, 6, 4, 350);
    return c;
}

void write_pbm(const canvas& c, const char* name)
{
    std::FILE* out = std::fopen(name, "wb");
    if (out == nullptr) {
        std::perror(name);
        std::exit(1);
    }
    std::fprintf(out, "P4\n%d %d\n", c.width, c.height);
    std::vector<unsigned char> row(static_cast<std::size_t>(c.width + 7) / 8);
    for (int y = 0; y < c.height; ++y) {
        std::fill(row.begin(), row.end(), 0);
        for (int x = 0; x < c.width; ++x)
            if (c.pixels[static_cast<std::size_t>(y) * c.width + x])
                row[static_cast<std::size_t>(x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
        std::fwrite(row.data(), 1, row.size(), out);
    }
    if (std::fclose(out) != 0) {
        std::perror(name);
        std::exit(1);
    }
}

// A picture-like gray image: a lit gradient, soft round shapes, a textured
// band and a little sensor noise. Integer arithmetic only.
void write_gray(const char* name, int maxval)
{
    const int size = 2000;
    random_source random {0x67726179};
    struct blob {
        int x, y, r, level;
    };
    std::vector<blob> blobs(40);
    for (auto& b : blobs)
        b = {random.below(size), random.below(size), random.between(60, 400), random.between(-90, 90)};
    std::FILE* out = std::fopen(name, "wb");
    if (out == nullptr) {
        std::perror(name);
        std::exit(1);
    }
    std::fprintf(out, "P5\n%d %d\n%d\n", size, size, maxval);
    std::vector<unsigned char> row;
    for (int y = 0; y < size; ++y) {
        row.clear();
        for (int x = 0; x < size; ++x) {
            // level in 1/256 of the full scale
            long level = 40 * 256 + (x * 120 * 256) / size + (y * 40 * 256) / size;
            for (const auto& b : blobs) {
                long dx = x - b.x, dy = y - b.y, d2 = dx * dx + dy * dy, r2 = long(b.r) * b.r;
                if (d2 < r2)
                    level += b.level * 256 * (r2 - d2) / r2;
            }
            if (y > 1300 && y < 1600) // cloth-like texture
                level += (((x / 7) ^ (y / 5)) & 3) * 6 * 256;
            level += static_cast<long>(random.below(7 * 256)) - 3 * 256;
            long sample = std::clamp(level, 0L, 255L * 256) * maxval / (255L * 256);
            if (maxval > 255)
                row.push_back(static_cast<unsigned char>(sample >> 8));
            row.push_back(static_cast<unsigned char>(sample));
        }
        std::fwrite(row.data(), 1, row.size(), out);
    }
    if (std::fclose(out) != 0) {
        std::perror(name);
        std::exit(1);
    }
}

}

int main(int argc, char** argv)
{
    std::string kind = argc == 3 ? argv[1] : "";
    if (kind == "page")
        write_pbm(draw_page(), argv[2]);
    else if (kind == "drawing")
        write_pbm(draw_drawing(), argv[2]);
    else if (kind == "gray8")
        write_gray(argv[2], 255);
    else if (kind == "gray12")
        write_gray(argv[2], 4095);
    else if (kind == "gray16")
        write_gray(argv[2], 65535);
    else {
        std::fprintf(stderr, "usage: bench_draw page|drawing|gray8|gray12|gray16 out.pnm\n");
        return 2;
    }
    return 0;
}
