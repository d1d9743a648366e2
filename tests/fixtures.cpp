/*
 * Builds repeatable test pictures, converts them to and from binary and plain PNM, and produces
 * encoded streams for the tests to decode. The synthetic images depend only on size, seed and
 * maxval, so a decoder's output can be parsed here and compared with the original by ==. The
 * parsers run a cursor over the bytes in file order, header first, and throw std::runtime_error on
 * malformed input. Streams come from running the fixture encoder as a separate program, from
 * writing header bytes by hand, or from the library's line encoder. The large noise page and its
 * encoding are built once per process and returned by reference.
 */
#include "fixtures.h"

#include "conversion/library/jbig_kit.h"

#include "tool_runner.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// A small linear congruential generator: the same picture on every machine.
struct pattern_random {
    std::uint32_t state;
    // Arithmetic wraps modulo 2^32. The low bits of such a generator repeat after short periods,
    // so the lowest eight are dropped and results lie below 2^24.
    std::uint32_t next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// Holds a reference, so the string must outlive the reader. The position is that of the next
// unread byte and does not pass the end.
struct pnm_reader {
    const std::string& bytes;
    std::size_t at = 0;

    void skip_space()
    {
        while (at < bytes.size()) {
            if (bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n')
                    ++at;
            } else if (std::isspace(static_cast<unsigned char>(bytes[at]))) {
                ++at;
            } else {
                break;
            }
        }
    }
    // Stops at the first non-digit and leaves it unread, which lets end_of_header check the byte
    // right after the last number.
    unsigned long number()
    {
        skip_space();
        if (at >= bytes.size() || !std::isdigit(static_cast<unsigned char>(bytes[at])))
            throw std::runtime_error("PNM: number expected");
        unsigned long value = 0;
        while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])))
            value = value * 10 + static_cast<unsigned long>(bytes[at++] - '0');
        return value;
    }
    std::string magic()
    {
        if (bytes.size() < 2)
            throw std::runtime_error("PNM: too short");
        at = 2;
        return bytes.substr(0, 2);
    }
    // The single white-space byte between the header and binary data.
    void end_of_header()
    {
        if (at >= bytes.size() || !std::isspace(static_cast<unsigned char>(bytes[at])))
            throw std::runtime_error("PNM: header not ended by white space");
        // Takes exactly one byte. Calling skip_space here would also swallow image bytes that
        // happen to equal white space or '#'.
        ++at;
    }
    unsigned char byte()
    {
        if (at >= bytes.size())
            throw std::runtime_error("PNM: data truncated");
        return static_cast<unsigned char>(bytes[at++]);
    }
    void expect_end()
    {
        if (at != bytes.size())
            throw std::runtime_error("PNM: bytes after the image data");
    }
};

}

bitmap_image test_bitmap(unsigned long width, unsigned long height, unsigned seed)
{
    bitmap_image image {width, height, std::vector<unsigned char>(width * height)};
    pattern_random random {seed};
    for (unsigned long y = 0; y < height; ++y) {
        for (unsigned long x = 0; x < width; ++x) {
            bool ink = false;
            // Each row down shifts the strokes three pixels left. With seed 1, row 0 has ink at x
            // = 0 and 1, then at 28, 29 and 30.
            if ((x + y * 3 + seed) % 29 < 3)         // diagonal strokes
                ink = true;
            if ((x / 11 + y / 7 + seed) % 5 == 0)    // blocks
                ink = !ink;
            // Comes after the strokes and blocks so that it overrides both; only the noise below
            // can still break a rule. With seed 1 the rules are rows 1, 38, 75 and so on.
            if (y % 37 == seed % 37)                 // rules across
                ink = true;
            // Drawn for every pixel, whatever the shapes gave, so the noise depends only on the
            // seed and the pixel's index.
            if (random.next() % 97 == 0)             // noise
                ink = !ink;
            image.pixels[y * width + x] = ink ? 1 : 0;
        }
    }
    return image;
}

gray_image test_graymap(unsigned long width, unsigned long height,
                        unsigned long maxval, unsigned seed)
{
    gray_image image {width, height, maxval, std::vector<std::uint32_t>(width * height)};
    pattern_random random {seed};
    for (unsigned long y = 0; y < height; ++y) {
        for (unsigned long x = 0; x < width; ++x) {
            unsigned long value;
            if ((x / 8 + y / 8) % 3 == 0)
                value = random.next() % (maxval + 1);           // noise
            else
                value = (x * 131 + y * 71 + seed) % (maxval + 1); // ramps
            image.samples[y * width + x] = static_cast<std::uint32_t>(value);
        }
    }
    // The extremes always appear.
    if (!image.samples.empty()) {
        // In an image of one sample both lines write the same element, and maxval wins.
        image.samples.front() = 0;
        image.samples.back() = static_cast<std::uint32_t>(maxval);
    }
    return image;
}

std::string to_pbm(const bitmap_image& image)
{
    std::string out = "P4\n" + std::to_string(image.width) + " " +
                      std::to_string(image.height) + "\n";
    // Rows are padded to whole bytes: width 9 takes 2 bytes. The leftmost pixel is the top bit, so
    // x = 9 sets 0x40 in the second byte, and the pad bits stay 0.
    std::size_t stride = (image.width + 7) / 8;
    for (unsigned long y = 0; y < image.height; ++y) {
        std::string row(stride, '\0');
        for (unsigned long x = 0; x < image.width; ++x)
            if (image.pixels[y * image.width + x] != 0)
                row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        out += row;
    }
    return out;
}

std::string to_pgm(const gray_image& image)
{
    std::string out = "P5\n" + std::to_string(image.width) + " " +
                      std::to_string(image.height) + "\n" +
                      std::to_string(image.maxval) + "\n";
    for (std::uint32_t sample : image.samples) {
        // The sample width follows maxval, not the sample itself: with maxval 4095, sample 5 is
        // written as 00 05, high byte first.
        if (image.maxval > 255)
            out += static_cast<char>(sample >> 8);
        out += static_cast<char>(sample & 0xff);
    }
    return out;
}

bitmap_image parse_pbm(const std::string& bytes)
{
    pnm_reader in {bytes};
    std::string magic = in.magic();
    if (magic != "P4" && magic != "P1")
        throw std::runtime_error("not a PBM: " + magic);
    bitmap_image image;
    image.width = in.number();
    image.height = in.number();
    image.pixels.resize(image.width * image.height);
    if (magic == "P4") {
        in.end_of_header();
        for (unsigned long y = 0; y < image.height; ++y) {
            unsigned char byte = 0;
            for (unsigned long x = 0; x < image.width; ++x) {
                // Fetching at x = 0 too starts each row on a fresh byte and drops the previous
                // row's pad bits. At width 10 the second byte gives two pixels and its low six
                // bits are ignored.
                if (x % 8 == 0)
                    byte = in.byte();
                image.pixels[y * image.width + x] = (byte >> (7 - x % 8)) & 1;
            }
        }
    } else {
        // Plain pixels are single digits that need no space between them: "0110" is four pixels,
        // which number() would read as one value.
        for (auto& pixel : image.pixels) {
            in.skip_space();
            unsigned char digit = in.byte();
            if (digit != '0' && digit != '1')
                throw std::runtime_error("P1: bad pixel");
            pixel = digit == '1' ? 1 : 0;
        }
        // Plain files may end in white space or a comment; a P4 file must end exactly at its last
        // row.
        in.skip_space();
    }
    in.expect_end();
    return image;
}

gray_image parse_pgm(const std::string& bytes)
{
    pnm_reader in {bytes};
    std::string magic = in.magic();
    if (magic != "P5" && magic != "P2")
        throw std::runtime_error("not a PGM: " + magic);
    gray_image image;
    image.width = in.number();
    image.height = in.number();
    image.maxval = in.number();
    image.samples.resize(image.width * image.height);
    if (magic == "P5") {
        in.end_of_header();
        for (auto& sample : image.samples) {
            sample = in.byte();
            if (image.maxval > 255)
                sample = sample << 8 | in.byte();
        }
    } else {
        for (auto& sample : image.samples)
            sample = static_cast<std::uint32_t>(in.number());
        in.skip_space();
    }
    in.expect_end();
    // Applies to both forms: with maxval 100, a binary byte of 200 is rejected.
    for (auto sample : image.samples)
        if (sample > image.maxval)
            throw std::runtime_error("PGM: sample above maxval");
    return image;
}

std::string encode(const std::string& pnm, const std::vector<std::string>& options)
{
    // The first element stands as the program's own name; the options follow it in the order
    // given.
    std::vector<std::string> argv {"make_fixture"};
    argv.insert(argv.end(), options.begin(), options.end());
    run_options run;
    run.input = pnm;
    run_result result = run_program(MAKE_FIXTURE_PATH, argv, run);
    if (result.status != 0)
        throw std::runtime_error("make_fixture failed: " + result.err);
    return result.out;
}

const std::string& noise_pbm()
{
    static const std::string pbm = [] {
        constexpr unsigned long side = 12000;
        std::string image = "P4\n" + std::to_string(side) + " " + std::to_string(side) + "\n";
        // 1500 bytes a row times 12000 rows is 18,000,000 bytes, reserved at once to avoid
        // regrowing. The side is a multiple of 8, so no row has pad bits.
        image.reserve(image.size() + side / 8 * side);
        std::uint64_t state = 0x2545F4914F6CDD1DULL;
        for (unsigned long i = 0; i < side / 8 * side; ++i) {
            // An xorshift step: the state must start non-zero, since zero would stay zero for
            // good.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            image += static_cast<char>(state >> 24);
        }
        return image;
    }();
    return pbm;
}

const std::string& noise_bie()
{
    // Encoding takes seconds: made by the first test that needs it, and
    // put in place whole, for the tests that run beside it.
    static const std::string bie = [] {
        const char* base = std::getenv("TMPDIR");
        const std::string kept = std::string(base != nullptr ? base : "/tmp") + "/noise-12000.jbg";
        // An empty result counts as no kept copy. Anything else is used as it stands, so a change
        // to the noise or its encoding calls for a new file name.
        std::string bytes = read_file(kept);
        if (!bytes.empty())
            return bytes;
        bytes = encode(noise_pbm());
        // The process id keeps test processes running side by side from writing the same temporary
        // file. It lies in the same folder as the final name, so the rename replaces that in one
        // step and readers never see half a file.
        const std::string fresh = kept + "." + std::to_string(getpid());
        write_file(fresh, bytes);
        std::rename(fresh.c_str(), kept.c_str());
        return bytes;
    }();
    return bie;
}

std::string make_header(int dl, int d, int planes, std::uint32_t xd,
                        std::uint32_t yd, std::uint32_t l0, int mx, int my,
                        int order, int options)
{
    std::string header;
    // Values are cut to their low byte without any range check, so tests can build invalid headers
    // as well.
    header += static_cast<char>(dl);
    header += static_cast<char>(d);
    header += static_cast<char>(planes);
    header += '\0';
    // For example, 1728 is 0x6C0 and goes out as 00 00 06 C0.
    for (std::uint32_t field : {xd, yd, l0})
        for (int shift = 24; shift >= 0; shift -= 8)
            header += static_cast<char>((field >> shift) & 0xff);
    header += static_cast<char>(mx);
    header += static_cast<char>(my);
    header += static_cast<char>(order);
    header += static_cast<char>(options);
    return header;
}

namespace {

// Output callback for the line encoder; target must be the std::string whose address was given to
// jbg85_enc_init.
void append_to_string(unsigned char* start, std::size_t length, void* target)
{
    static_cast<std::string*>(target)->append(reinterpret_cast<char*>(start), length);
}

}

std::string white_fax_stream(unsigned long width, unsigned long rows)
{
    std::string bie;
    // One all-zero row serves as the current line and as both lines above it, since every row is
    // the same.
    std::vector<unsigned char> white((width + 7) / 8);
    jbg85_enc_state state;
    jbg85_enc_init(&state, width, 0xffffffffUL, append_to_string, &bie);
    jbg85_enc_options(&state, JBG_TPBON | JBG_VLENGTH, 128, 0);
    for (unsigned long y = 0; y < rows; ++y) {
        // The real height has to be set before the last line goes in, so that the encoder finishes
        // the stream with that line. For 3 rows this happens at y = 2.
        if (y + 1 == rows)
            jbg85_enc_newlen(&state, rows);
        jbg85_enc_lineout(&state, white.data(), white.data(), white.data());
    }
    return bie;
}
