#include "decoder_support.h"

#include "conversion/header/bih.h"

#include <algorithm>

bytes packed(const bitmap_image& image)
{
    std::size_t stride = row_bytes(image.width);
    bytes rows(stride * image.height);
    for (unsigned long y = 0; y < image.height; ++y)
        for (unsigned long x = 0; x < image.width; ++x)
            if (image.pixels[y * image.width + x] != 0)
                rows[y * stride + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
    return rows;
}

void append_to(unsigned char* start, std::size_t length, void* out)
{
    auto* target = static_cast<bytes*>(out);
    target->insert(target->end(), start, start + length);
}

bytes encode_bitmap(const bitmap_image& image, unsigned layers, int order, int options,
                    unsigned long l0, int mx)
{
    bytes rows = packed(image);
    unsigned char* planes[1] = {rows.data()};
    bytes out;
    jbg_enc_state state;
    jbg_enc_init(&state, image.width, image.height, 1, planes, append_to, &out);
    jbg_enc_layers(&state, static_cast<int>(layers));
    jbg_enc_options(&state, order, options, l0, mx, 0);
    jbg_enc_out(&state);
    jbg_enc_free(&state);
    return out;
}

std::vector<marker_at> markers_of(const bytes& bie)
{
    std::vector<marker_at> found;
    std::size_t i = bih_size + (has_private_dp_table(read_bih(bie.data())) ? private_dp_table_size : 0);
    while (i + 1 < bie.size()) {
        if (bie[i] != 0xFF || bie[i + 1] == 0x00) {
            i += bie[i] == 0xFF ? 2 : 1;
            continue;
        }
        unsigned char code = bie[i + 1];
        std::size_t length = 2;
        if (code == 0x05)
            length = 6;
        else if (code == 0x06)
            length = 8;
        else if (code == 0x07 && i + 6 <= bie.size())
            length = 6 + bih_field(bie.data() + i + 2);
        found.push_back({i, code, length});
        i += length;
    }
    return found;
}

std::vector<std::size_t> stripe_ends(const bytes& bie)
{
    std::vector<std::size_t> ends;
    for (const marker_at& m : markers_of(bie))
        if (m.code == 0x02 || m.code == 0x03)
            ends.push_back(m.at + 2);
    return ends;
}

bytes inserted(bytes bie, std::size_t at, const bytes& more)
{
    bie.insert(bie.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
    return bie;
}

bytes noise_data(random_bits& random, std::size_t count)
{
    bytes data(count);
    for (unsigned char& byte : data)
        byte = static_cast<unsigned char>(random.below(255));
    return data;
}

bytes comment(const std::string& text)
{
    bytes segment(6 + text.size());
    segment[0] = 0xFF;
    segment[1] = 0x07;
    for (int k = 0; k < 4; ++k)
        segment[2 + static_cast<std::size_t>(k)] = static_cast<unsigned char>(text.size() >> (24 - 8 * k));
    std::copy(text.begin(), text.end(), segment.begin() + 6);
    return segment;
}

bytes atmove(std::uint32_t row, unsigned tx, unsigned ty)
{
    return {0xFF, 0x06, static_cast<unsigned char>(row >> 24), static_cast<unsigned char>(row >> 16),
            static_cast<unsigned char>(row >> 8), static_cast<unsigned char>(row),
            static_cast<unsigned char>(tx), static_cast<unsigned char>(ty)};
}

bytes broken(bytes input, random_bits& random)
{
    for (unsigned k = 1 + random.below(3); k > 0 && input.size() > bih_size; --k) {
        std::size_t at = bih_size + random.below(static_cast<std::uint32_t>(input.size() - bih_size));
        switch (random.below(6)) {
        case 0:
            input.resize(at);
            break;
        case 1:
            input[at] = static_cast<unsigned char>(random.below(256));
            break;
        case 2:
            input[at] ^= static_cast<unsigned char>(1 << random.below(8));
            break;
        case 3:
            input = inserted(input, at, {0xFF, static_cast<unsigned char>(random.below(9))});
            break;
        case 4:
            input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        default:
            input = inserted(input, at, {static_cast<unsigned char>(random.below(256))});
        }
    }
    return input;
}

std::ostream& operator<<(std::ostream& os, const decoded& d)
{
    return os << "{result " << d.result << ", consumed " << d.consumed << ", " << d.width << " x "
              << d.height << ", " << d.rows.size() << " row bytes}";
}

bool complete(int result)
{
    return result == JBG_EOK || result == JBG_EOK_INTR;
}

decoded full_decoder(const bytes& input, std::size_t block, unsigned long max_width,
                     unsigned long max_height)
{
    jbg_dec_state state;
    jbg_dec_init(&state);
    jbg_dec_maxsize(&state, max_width, max_height);
    decoded d;
    while (d.consumed < input.size()) {
        std::size_t used = 0;
        std::size_t length = std::min(block, input.size() - d.consumed);
        d.result = jbg_dec_in(&state, const_cast<unsigned char*>(input.data()) + d.consumed, length,
                              &used) & 0xf0;
        d.consumed += used;
        if (d.result != JBG_EAGAIN)
            break;
    }
    if (complete(d.result)) {
        d.width = static_cast<std::uint32_t>(jbg_dec_getwidth(&state));
        d.height = static_cast<std::uint32_t>(jbg_dec_getheight(&state));
        const unsigned char* plane = jbg_dec_getimage(&state, 0);
        d.rows.assign(plane, plane + jbg_dec_getsize(&state));
    }
    jbg_dec_free(&state);
    return d;
}

bool next_block(byte_feed& feed)
{
    auto* source = static_cast<block_source*>(feed.owner);
    if (source->at >= source->input->size())
        return false;
    std::size_t length = std::min(source->block, source->input->size() - source->at);
    feed.next = source->input->data() + source->at;
    feed.end = feed.next + length;
    source->at += length;
    return true;
}

bool keep_row(void* owner, const unsigned char* row, std::uint32_t y)
{
    auto* kept = static_cast<kept_rows*>(owner);
    kept->in_order = kept->in_order && y == kept->next_y;
    kept->next_y = y + 1;
    kept->rows.insert(kept->rows.end(), row, row + kept->stride);
    return y + 1 < kept->stop_at;
}

testing::AssertionResult full_decoder_agrees(const bytes& input, const decoded& ours,
                                             unsigned long max_width, unsigned long max_height)
{
    if (!complete(ours.result))
        return testing::AssertionSuccess() << "ours declined";
    bytes prefix(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(ours.consumed));
    for (std::size_t block : {SIZE_MAX, std::size_t {8192}, std::size_t {1}}) {
        decoded full = full_decoder(prefix, block, max_width, max_height);
        if (full != ours)
            return testing::AssertionFailure()
                   << "ours " << ours << ", full decoder " << full << " (blocks of " << block << ")";
    }
    return testing::AssertionSuccess();
}
