#include "conversion/formats/g4.h"
#include "conversion/formats/image_layout.h"

#include <cstring>

namespace {

struct code {
    std::uint16_t bits;
    std::uint8_t length;
};

// Runs of 0..63 pixels (terminating codes) and of 64, 128, ... 1728
// (make-up codes), white and black; make-up codes of 1792 .. 2560, the
// same for both colours.
constexpr code white_terminating[64] = {
    {0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0b, 4}, {0x0c, 4}, {0x0e, 4}, {0x0f, 4},
    {0x13, 5}, {0x14, 5}, {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6},
    {0x2a, 6}, {0x2b, 6}, {0x27, 7}, {0x0c, 7}, {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7},
    {0x28, 7}, {0x2b, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8}, {0x03, 8}, {0x1a, 8},
    {0x1b, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2a, 8}, {0x2b, 8}, {0x2c, 8}, {0x2d, 8}, {0x04, 8}, {0x05, 8}, {0x0a, 8},
    {0x0b, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
    {0x59, 8}, {0x5a, 8}, {0x5b, 8}, {0x4a, 8}, {0x4b, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8},
};

constexpr code black_terminating[64] = {
    {0x37, 10}, {0x02, 3}, {0x03, 2}, {0x02, 2}, {0x03, 3}, {0x03, 4}, {0x02, 4}, {0x03, 5},
    {0x05, 6}, {0x04, 6}, {0x04, 7}, {0x05, 7}, {0x07, 7}, {0x04, 8}, {0x07, 8}, {0x18, 9},
    {0x17, 10}, {0x18, 10}, {0x08, 10}, {0x67, 11}, {0x68, 11}, {0x6c, 11}, {0x37, 11}, {0x28, 11},
    {0x17, 11}, {0x18, 11}, {0xca, 12}, {0xcb, 12}, {0xcc, 12}, {0xcd, 12}, {0x68, 12}, {0x69, 12},
    {0x6a, 12}, {0x6b, 12}, {0xd2, 12}, {0xd3, 12}, {0xd4, 12}, {0xd5, 12}, {0xd6, 12}, {0xd7, 12},
    {0x6c, 12}, {0x6d, 12}, {0xda, 12}, {0xdb, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12},
    {0x64, 12}, {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2b, 12}, {0x2c, 12}, {0x5a, 12}, {0x66, 12}, {0x67, 12},
};

// Index n: a run of 64 * (n + 1) pixels.
constexpr code white_makeup[27] = {
    {0x1b, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8}, {0x64, 8},
    {0x65, 8}, {0x68, 8}, {0x67, 8}, {0xcc, 9}, {0xcd, 9}, {0xd2, 9}, {0xd3, 9},
    {0xd4, 9}, {0xd5, 9}, {0xd6, 9}, {0xd7, 9}, {0xd8, 9}, {0xd9, 9}, {0xda, 9},
    {0xdb, 9}, {0x98, 9}, {0x99, 9}, {0x9a, 9}, {0x18, 6}, {0x9b, 9},
};

constexpr code black_makeup[27] = {
    {0x0f, 10}, {0xc8, 12}, {0xc9, 12}, {0x5b, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12},
    {0x6c, 13}, {0x6d, 13}, {0x4a, 13}, {0x4b, 13}, {0x4c, 13}, {0x4d, 13}, {0x72, 13},
    {0x73, 13}, {0x74, 13}, {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13},
    {0x54, 13}, {0x55, 13}, {0x5a, 13}, {0x5b, 13}, {0x64, 13}, {0x65, 13},
};

// Index n: a run of 1792 + 64 * n pixels.
constexpr code long_makeup[13] = {
    {0x08, 11}, {0x0c, 11}, {0x0d, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12},
    {0x16, 12}, {0x17, 12}, {0x1c, 12}, {0x1d, 12}, {0x1e, 12}, {0x1f, 12},
};

constexpr code pass_code = {0x1, 4};
constexpr code horizontal_code = {0x1, 3};
// Index a1 - b1 + 3.
constexpr code vertical_code[7] = {
    {0x02, 7}, {0x02, 6}, {0x02, 3}, {0x01, 1}, {0x03, 3}, {0x03, 6}, {0x03, 7},
};
constexpr code end_of_line = {0x001, 12};

// Bits gathered from the top, written out a byte at a time once 32 or
// more wait; a code is at most 13 bits, so 64 bits never overflow.
struct bit_writer {
    std::uint64_t bits;
    int count;
    unsigned char* out;

    void put(code c)
    {
        bits = bits << c.length | c.bits;
        count_bits(c.length);
    }

    // Vertical codes of offset 0, one bit each.
    void put_same(std::uint64_t codes)
    {
        for (; codes >= 24; codes -= 24) {
            bits = bits << 24 | 0xffffff;
            count_bits(24);
        }
        bits = bits << codes | ((std::uint64_t {1} << codes) - 1);
        count_bits(static_cast<int>(codes));
    }

    void count_bits(int length)
    {
        count += length;
        if (count >= 32) {
            count -= 32;
            auto word = static_cast<std::uint32_t>(bits >> count);
            out[0] = static_cast<unsigned char>(word >> 24);
            out[1] = static_cast<unsigned char>(word >> 16);
            out[2] = static_cast<unsigned char>(word >> 8);
            out[3] = static_cast<unsigned char>(word);
            out += 4;
        }
    }

    void put_run(std::uint32_t run, int black)
    {
        const code* terminating = black ? black_terminating : white_terminating;
        const code* makeup = black ? black_makeup : white_makeup;
        while (run >= 2560 + 64) {
            put(long_makeup[12]);
            run -= 2560;
        }
        if (run >= 64) {
            std::uint32_t n = run / 64 - 1;
            put(n < 27 ? makeup[n] : long_makeup[n - 27]);
            run %= 64;
        }
        put(terminating[run]);
    }
};

// The changes of colour along a packed row, the pixel before the first
// taken as white; closed by width three times. A word of 64 pixels at a
// time: its changes are the bits where it differs from itself moved one
// pixel on.
std::uint32_t changes_of(const unsigned char* packed, std::uint32_t width, std::uint32_t* changes)
{
    const std::size_t bytes = row_bytes(width);
    std::uint32_t n = 0;
    std::uint64_t previous = 0; // the last pixel of the word before
    for (std::size_t i = 0; i < bytes; i += 8) {
        std::uint64_t word = 0;
        if (i + 8 <= bytes) {
            std::memcpy(&word, packed + i, 8);
        } else {
            unsigned char tail[8] = {};
            std::memcpy(tail, packed + i, bytes - i);
            std::memcpy(&word, tail, 8);
        }
        word = __builtin_bswap64(word);
        std::uint64_t differs = word ^ (word >> 1 | previous << 63);
        previous = word & 1;
        while (differs != 0) {
            int bit = __builtin_clzll(differs);
            std::uint64_t x = i * 8 + static_cast<std::uint64_t>(bit);
            if (x >= width)
                break;
            changes[n++] = static_cast<std::uint32_t>(x);
            differs &= ~(std::uint64_t {1} << (63 - bit));
        }
    }
    changes[n] = changes[n + 1] = changes[n + 2] = width;
    return n;
}

}

std::size_t g4_memory_bytes(std::uint32_t width)
{
    return size_times(size_plus(width, 3), 2 * sizeof(std::uint32_t));
}

std::size_t g4_row_bound(std::uint32_t width)
{
    // Under 14 bits a pixel (see the BigTIFF bound in tiff.cpp), counted
    // as 2 bytes; EOFB, the bits still waiting and the last byte.
    return size_plus(size_times(width, 2), 16);
}

void g4_start(g4_coder& coder, std::uint32_t width, void* memory)
{
    coder.width = width;
    coder.above = static_cast<std::uint32_t*>(memory);
    coder.row = coder.above + (std::size_t {width} + 3);
    coder.above[0] = coder.above[1] = coder.above[2] = width;
    coder.above_count = 0;
    coder.bits = 0;
    coder.bit_count = 0;
}

std::size_t g4_put_row(g4_coder& coder, const unsigned char* packed, unsigned char* out)
{
    const std::uint32_t width = coder.width;
    const std::uint32_t* above = coder.above;
    const std::uint32_t* row = coder.row;
    const std::uint32_t count = changes_of(packed, width, coder.row);
    bit_writer writer {coder.bits, coder.bit_count, out};

    // A row like the one above, common in drawings and margins, is a
    // vertical code of offset 0 for each change and one for the end.
    if (count == coder.above_count &&
        std::memcmp(row, above, sizeof *row * count) == 0) {
        writer.put_same(std::uint64_t {count} + 1);
        coder.bits = writer.bits;
        coder.bit_count = writer.count;
        return static_cast<std::size_t>(writer.out - out);
    }

    // a0: the last coded change (before the first pixel at the start);
    // colour: the colour from a0 on. b1 is the first change in the row
    // above past a0 to the colour opposite a0's, b2 the change after it;
    // above[k] for even k is a change to black.
    std::int64_t a0 = -1;
    int colour = 0;
    std::size_t j = 0; // row[j]: a1, the next change in this row
    std::size_t k = 0; // above[k]: b1
    while (a0 < width) {
        // a0 only moves right, but after a vertical code it may lie left
        // of the last b1: look back first.
        while (k > 0 && above[k - 1] > a0)
            --k;
        while (above[k] <= a0)
            ++k;
        if ((k & 1) != static_cast<std::size_t>(colour))
            ++k;
        const std::uint32_t b1 = above[k];
        const std::uint32_t b2 = above[k + 1];
        while (row[j] <= a0)
            ++j;
        const std::uint32_t a1 = row[j];
        if (b2 < a1) {
            writer.put(pass_code);
            a0 = b2;
            continue;
        }
        const std::int64_t offset = std::int64_t {a1} - b1;
        if (offset >= -3 && offset <= 3) {
            writer.put(vertical_code[offset + 3]);
            a0 = a1;
            colour ^= 1;
            continue;
        }
        const std::uint32_t a2 = row[j + 1];
        writer.put(horizontal_code);
        writer.put_run(a1 - static_cast<std::uint32_t>(a0 < 0 ? 0 : a0), colour);
        writer.put_run(a2 - a1, colour ^ 1);
        a0 = a2;
    }
    coder.bits = writer.bits;
    coder.bit_count = writer.count;
    // This row is the next one's row above.
    coder.row = coder.above;
    coder.above = const_cast<std::uint32_t*>(row);
    coder.above_count = count;
    return static_cast<std::size_t>(writer.out - out);
}

std::size_t g4_finish(g4_coder& coder, unsigned char* out)
{
    bit_writer writer {coder.bits, coder.bit_count, out};
    writer.put(end_of_line);
    writer.put(end_of_line);
    // What waits, padded with zeros to whole bytes.
    while (writer.count > 0) {
        int take = writer.count >= 8 ? 8 : writer.count;
        writer.count -= take;
        *writer.out++ = static_cast<unsigned char>((writer.bits >> writer.count) << (8 - take));
    }
    coder.bits = 0;
    coder.bit_count = 0;
    return static_cast<std::size_t>(writer.out - out);
}
