/*
 * Builds JBIG streams as byte vectors, edits them, and reduces what three decoders make of them to
 * one comparable record, decoded. Streams come from the library encoder through encode_planes or
 * are made of random bytes by noise_bie. The scan in markers_of supports the structural edits:
 * stripe_ends filters its result, entities_of slices at those ends, and cut_by_newlen and
 * split_layers put the slices together again under changed headers. The place functions translate
 * between an entity's position in the stream and its layer, stripe and plane. Each decoder run
 * owns its state from init to free, and full_decoder_agrees compares a finished run with the full
 * decoder.
 */
#include "decoder_support.h"
#include "libunjbig/src/decoder.h"

#include "conversion/header/bih.h"

#include <algorithm>
#include <array>

// The leftmost pixel is the top bit of its byte: x = 10 sets 0x20 in byte 1 of its row. The vector
// starts zeroed, so padding bits at the end of a row stay 0, which byte-wise comparison of rows
// relies on.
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

// The encoder calls this repeatedly with successive chunks, so it appends. out must point to a
// live bytes object, since the cast from void* is unchecked.
void append_to(unsigned char* start, std::size_t length, void* out)
{
    auto* target = static_cast<bytes*>(out);
    target->insert(target->end(), start, start + length);
}

bytes encode_bitmap(const bitmap_image& image, unsigned layers, int order, int options,
                    unsigned long l0, int mx)
{
    return encode_planes({image}, layers, order, options, l0, mx);
}

bytes encode_planes(const std::vector<bitmap_image>& planes, unsigned layers, int order,
                    int options, unsigned long l0, int mx)
{
    // The encoder keeps only pointers to the packed planes, so rows has to outlive jbg_enc_out.
    std::vector<bytes> rows;
    std::vector<unsigned char*> pointers;
    for (const bitmap_image& plane : planes)
        rows.push_back(packed(plane));
    for (bytes& plane : rows)
        pointers.push_back(plane.data());
    bytes out;
    jbg_enc_state state;
    // The first plane gives the size for all of them, so the list must not be empty and the planes
    // must share one width and height.
    jbg_enc_init(&state, planes[0].width, planes[0].height, static_cast<int>(planes.size()),
                 pointers.data(), append_to, &out);
    // Layers come before options: setting the layer count makes the library choose its default
    // stripe height anew, which would overwrite an l0 given earlier.
    jbg_enc_layers(&state, static_cast<int>(layers));
    jbg_enc_options(&state, order, options, l0, mx, 0);
    jbg_enc_out(&state);
    jbg_enc_free(&state);
    return out;
}

namespace {

std::size_t data_start(const bytes& bie)
{
    return bih_size + (has_private_dp_table(read_bih(bie.data())) ? private_dp_table_size : 0);
}

}

// Walks byte by byte through stripe data and jumps over whole segments, so bytes inside a comment
// cannot pass for markers. The loop needs two bytes, so a lone 0xFF at the very end is not
// reported.
std::vector<marker_at> markers_of(const bytes& bie)
{
    std::vector<marker_at> found;
    std::size_t i = data_start(bie);
    while (i + 1 < bie.size()) {
        // 0xFF 0x00 is a stuffed data byte, not a marker. Both bytes are skipped together.
        if (bie[i] != 0xFF || bie[i + 1] == 0x00) {
            i += bie[i] == 0xFF ? 2 : 1;
            continue;
        }
        unsigned char code = bie[i + 1];
        // Marker and code alone take two bytes. NEWLEN adds a 4-byte height, ATMOVE a 4-byte row
        // and two offsets, and a comment a 4-byte count and its text: three characters make a
        // segment of 9. A comment cut off inside its count keeps length 2, and a count is not
        // checked against the end of the stream.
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

// Both end markers are two bytes long, so at + 2 is the first byte of whatever follows.
std::vector<std::size_t> stripe_ends(const bytes& bie)
{
    std::vector<std::size_t> ends;
    for (const marker_at& m : markers_of(bie))
        if (m.code == 0x02 || m.code == 0x03)
            ends.push_back(m.at + 2);
    return ends;
}

// Takes the stream by value, so the caller's copy stays as it was. at may equal the size, which
// appends.
bytes inserted(bytes bie, std::size_t at, const bytes& more)
{
    bie.insert(bie.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
    return bie;
}

// The height goes out most significant byte first: 300 becomes FF 05 00 00 01 2C.
bytes newlen(std::uint32_t height)
{
    return {0xFF, 0x05, static_cast<unsigned char>(height >> 24),
            static_cast<unsigned char>(height >> 16), static_cast<unsigned char>(height >> 8),
            static_cast<unsigned char>(height)};
}

// Bytes after the last stripe end belong to no entity and are left out, such as a trailing comment
// or a stripe cut short.
std::vector<bytes> entities_of(const bytes& bie)
{
    std::vector<bytes> entities;
    std::size_t from = data_start(bie);
    for (std::size_t end : stripe_ends(bie)) {
        entities.emplace_back(bie.begin() + static_cast<std::ptrdiff_t>(from),
                              bie.begin() + static_cast<std::ptrdiff_t>(end));
        from = end;
    }
    return entities;
}

namespace {

// The loops of the order, outermost first: 0 layer, 1 stripe, 2 plane.
std::array<int, 3> nesting(const bih& header)
{
    int order = static_cast<int>(header.order);
    // EXPECT_TRUE records a failure but does not return, so any other order goes on with the last
    // nesting below.
    EXPECT_TRUE(order == 0 || order == JBG_ILEAVE || order == (JBG_ILEAVE | JBG_SMID)) << order;
    if (order == 0)
        return {2, 0, 1};
    if (order == JBG_ILEAVE)
        return {0, 2, 1};
    return {0, 1, 2};
}

// Indexed by the same loop numbers that nesting returns. stripes is a parameter because
// next_entity may have to count with another image's stripes.
std::array<std::uint64_t, 3> loop_sizes(const bih& header, std::uint64_t stripes)
{
    return {layer_count(header), stripes, header.planes};
}

}

// Reads index as a mixed-radix number whose fastest digit is the innermost loop. With order 0, 2
// layers, 3 stripes and 2 planes, index 7 gives stripe 7 % 3 = 1, then layer 2 % 2 = 0, then plane
// 1.
entity_place place_of_entity(const bih& header, std::uint64_t index)
{
    std::array<int, 3> loops = nesting(header);
    std::array<std::uint64_t, 3> sizes = loop_sizes(header, stripe_count(header));
    std::array<std::uint64_t, 3> at {};
    for (int k = 2; k >= 0; --k) {
        at[static_cast<std::size_t>(loops[static_cast<std::size_t>(k)])] = index % sizes[static_cast<std::size_t>(loops[static_cast<std::size_t>(k)])];
        index /= sizes[static_cast<std::size_t>(loops[static_cast<std::size_t>(k)])];
    }
    return {static_cast<unsigned>(at[0]), at[1], static_cast<unsigned>(at[2])};
}

// Inverse of place_of_entity, multiplying from the outermost loop in: plane 1, layer 0, stripe 1
// in its example gives (1 * 2 + 0) * 3 + 1 = 7. Each coordinate must be below its loop size, or
// the result is the index of a different place.
std::uint64_t index_of_entity(const bih& header, const entity_place& place)
{
    std::array<int, 3> loops = nesting(header);
    std::array<std::uint64_t, 3> sizes = loop_sizes(header, stripe_count(header));
    std::array<std::uint64_t, 3> at {place.layer, place.stripe, place.plane};
    std::uint64_t index = 0;
    for (int loop : loops)
        index = index * sizes[static_cast<std::size_t>(loop)] + at[static_cast<std::size_t>(loop)];
    return index;
}

// Adds one to the innermost loop and carries outward. The test is "less than", not equality, so a
// stripe already past the end also carries: with 2 stripes, stripe 5 steps to 6, is reset to 0,
// and the next loop out advances.
entity_place next_entity(const bih& header, const entity_place& at, std::uint64_t stripes)
{
    std::array<int, 3> loops = nesting(header);
    std::array<std::uint64_t, 3> sizes = loop_sizes(header, stripes);
    std::array<std::uint64_t, 3> step {at.layer, at.stripe, at.plane};
    for (int k = 2; k >= 0; --k) {
        auto loop = static_cast<std::size_t>(loops[static_cast<std::size_t>(k)]);
        // The outermost loop counts on past its end: the image is done.
        if (++step[loop] < sizes[loop] || k == 0)
            break;
        step[loop] = 0;
    }
    return {static_cast<unsigned>(step[0]), step[1], static_cast<unsigned>(step[2])};
}

// For at_end, index must name an existing entity; for before, it may also equal the entity count.
// Entity 0 has no predecessor, so it starts right after the header and table.
std::size_t offset_of(const bytes& bie, std::size_t index, entity_part part)
{
    std::vector<std::size_t> ends = stripe_ends(bie);
    if (part == entity_part::at_end)
        return ends[index] - 2;
    return index == 0 ? data_start(bie) : ends[index - 1];
}

newlen_cut cut_by_newlen(std::vector<bitmap_image> planes, unsigned layers, int order,
                         int options, unsigned long l0, std::uint32_t height, std::size_t index,
                         entity_part part)
{
    // One row of the lowest layer covers 2^layers rows of the full image. The white area starts a
    // whole block above the block boundary at or under height: with 2 layers and height 21 that is
    // 20 - 4 = row 16. Heights under two blocks make everything white.
    unsigned long block = 1ul << layers;
    unsigned long white_from = height / block * block;
    white_from = white_from >= block ? white_from - block : 0;
    std::vector<bitmap_image> cut;
    for (bitmap_image& plane : planes) {
        std::fill(plane.pixels.begin() + static_cast<std::ptrdiff_t>(white_from * plane.width),
                  plane.pixels.end(), 0);
        bitmap_image top = plane;
        top.height = height;
        // Keeps the top rows only, so every plane must have at least height rows.
        top.pixels.resize(top.width * height);
        cut.push_back(top);
    }
    bytes whole = encode_planes(planes, layers, order, options, l0, 0);
    // input starts with just the header and table of the whole image, so it announces the full
    // height until the NEWLEN arrives. cut is a finished stream of its own.
    newlen_cut made {bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(data_start(whole))),
                     encode_planes(cut, layers, order, options, l0, 0)};
    // Byte 19 holds the options. Only input gets the flag here, because only input carries a
    // NEWLEN.
    made.input[19] |= JBG_VLENGTH;
    std::vector<bytes> before = entities_of(whole);
    for (std::size_t k = 0; k < index; ++k)
        made.input.insert(made.input.end(), before[k].begin(), before[k].end());
    bih whole_header = read_bih(whole.data());
    bih cut_header = read_bih(made.cut.data());
    std::uint64_t cut_stripes = stripe_count(cut_header);
    // The place is worked out with the whole image's stripe count, since the entities sent so far
    // follow that geometry. Stepping from it uses the cut image's count.
    entity_place at = place_of_entity(whole_header, index);
    bytes segment = newlen(height);
    // The NEWLEN slips in between the entity's data and its two-byte end marker. That entity is
    // then finished, so the stream resumes at the next place.
    if (part == entity_part::at_end) {
        const bytes& entity = before[index];
        made.input.insert(made.input.end(), entity.begin(), entity.end() - 2);
        made.input.insert(made.input.end(), segment.begin(), segment.end());
        made.input.insert(made.input.end(), entity.end() - 2, entity.end());
        at = next_entity(cut_header, at, cut_stripes);
    } else {
        made.input.insert(made.input.end(), segment.begin(), segment.end());
    }
    // Fills places whose stripe the cut image lacks with bare end markers. With ILEAVE | JBG_SMID,
    // 2 planes and 3 cut stripes, resuming at stripe 4, plane 0 writes two of them, then moves to
    // stripe 0 of the next layer. Checking layer and plane is enough to detect the end, because
    // the stripe loop is not outermost in any nesting.
    for (; at.layer < layer_count(cut_header) && at.plane < cut_header.planes && at.stripe >= cut_stripes;
         at = next_entity(cut_header, at, cut_stripes))
        made.input.insert(made.input.end(), {0xFF, 0x02});
    std::vector<bytes> after = entities_of(made.cut);
    // Past the last layer or plane nothing remains to send. Otherwise the stripe now lies inside
    // the cut image, so its index in the cut stream is valid.
    if (at.layer < layer_count(cut_header) && at.plane < cut_header.planes)
        for (std::size_t k = index_of_entity(cut_header, at); k < after.size(); ++k)
            made.input.insert(made.input.end(), after[k].begin(), after[k].end());
    return made;
}

std::vector<bytes> split_layers(const bytes& whole, const std::vector<unsigned>& last_layers)
{
    bih header = read_bih(whole.data());
    std::vector<bytes> entities = entities_of(whole);
    // Holds only when all entities of a layer are adjacent in the stream. The multiplication is
    // done in 64 bits.
    std::uint64_t per_layer = std::uint64_t {stripe_count(header)} * header.planes;
    bytes head(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(data_start(whole)));
    std::vector<bytes> pieces;
    unsigned lowest = 0;
    // Adding the highest layer makes the last piece run to the end. With highest layer 3 and
    // last_layers {1}, the pieces hold layers 0 to 1 and 2 to 3. The list must be ascending and
    // stay below the highest layer.
    std::vector<unsigned> tops = last_layers;
    tops.push_back(header.highest_layer);
    for (unsigned top : tops) {
        // The number of halvings from the full size down to this piece's top layer: top 1 of 3
        // gives 2, and the last piece gives 0, the full size.
        unsigned doublings = header.highest_layer - top;
        bytes piece = with_field(with_field(head, 4, halved(header.width, doublings)), 8,
                                 halved(header.height, doublings));
        piece[0] = static_cast<unsigned char>(lowest);
        piece[1] = static_cast<unsigned char>(top);
        for (std::uint64_t k = lowest * per_layer; k < (top + 1) * per_layer; ++k)
            piece.insert(piece.end(), entities[k].begin(), entities[k].end());
        pieces.push_back(piece);
        lowest = top + 1;
    }
    return pieces;
}

bytes joined(const std::vector<bytes>& pieces)
{
    bytes all;
    for (const bytes& piece : pieces)
        all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

bytes noise_bie(const bytes& header, random_bits& random, std::size_t entity_bytes,
                unsigned char table_byte)
{
    bih fields = read_bih(header.data());
    // Copies only the fixed header, so header may be a whole stream whose remaining bytes are
    // ignored.
    bytes bie(header.begin(), header.begin() + bih_size);
    if (has_private_dp_table(fields))
        bie.insert(bie.end(), private_dp_table_size, table_byte);
    for (std::uint64_t k = entity_count(fields); k > 0; --k) {
        bytes data = noise_data(random, entity_bytes);
        bie.insert(bie.end(), data.begin(), data.end());
        bie.insert(bie.end(), {0xFF, 0x02});
    }
    return bie;
}

// Offsets 4 to 15 are written as four bytes, most significant first, so offset must be the first
// byte of its field. Elsewhere only the low 8 bits of value are kept.
bytes with_field(bytes bie, std::size_t offset, std::uint32_t value)
{
    if (offset >= 4 && offset < 16) {
        for (std::size_t k = 0; k < 4; ++k)
            bie[offset + k] = static_cast<unsigned char>(value >> (24 - 8 * k));
    } else {
        bie[offset] = static_cast<unsigned char>(value);
    }
    return bie;
}

// below(255) yields 0 to 254, which is what keeps 0xFF, and with it any accidental marker, out of
// the data.
bytes noise_data(random_bits& random, std::size_t count)
{
    bytes data(count);
    for (unsigned char& byte : data)
        byte = static_cast<unsigned char>(random.below(255));
    return data;
}

// The count covers the text alone, not the six bytes before it: "ab" becomes FF 07 00 00 00 02 61
// 62.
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

// The row takes four bytes, each offset one: atmove(5, 8) gives FF 06 00 00 00 05 08 00. Offsets
// above 255 lose their high bits.
bytes atmove(std::uint32_t row, unsigned tx, unsigned ty)
{
    return {0xFF, 0x06, static_cast<unsigned char>(row >> 24), static_cast<unsigned char>(row >> 16),
            static_cast<unsigned char>(row >> 8), static_cast<unsigned char>(row),
            static_cast<unsigned char>(tx), static_cast<unsigned char>(ty)};
}

bytes broken(bytes input, random_bits& random)
{
    // Stops early once a cut has left nothing after the header, since below needs a range of at
    // least 1.
    for (unsigned k = 1 + random.below(3); k > 0 && input.size() > bih_size; --k) {
        // Positions start after the fixed header, so the header fields survive, but a private DP
        // table can be damaged. The size is read again for each edit because the previous one may
        // have changed it.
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
            // Second bytes run from 0 to 8, so this can also insert a stuffed 0xFF or a code that
            // markers_of gives the default length.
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

// Prints the number of row bytes, not the bytes, so two results that differ only in pixels print
// alike.
std::ostream& operator<<(std::ostream& os, const decoded& d)
{
    return os << "{result " << d.result << ", consumed " << d.consumed << ", " << d.width << " x "
              << d.height << ", " << d.rows.size() << " row bytes}";
}

bool complete(int result)
{
    return result == JBG_EOK || result == JBG_EOK_INTR;
}

namespace {

// Must run before jbg_dec_free, because the plane pointers belong to the decoder state. Clearing
// rows first lets a later image replace an earlier one.
void take_image(jbg_dec_state& state, decoded& d, bool every_plane)
{
    d.width = static_cast<std::uint32_t>(jbg_dec_getwidth(&state));
    d.height = static_cast<std::uint32_t>(jbg_dec_getheight(&state));
    d.rows.clear();
    int planes = every_plane ? jbg_dec_getplanes(&state) : 1;
    for (int k = 0; k < planes; ++k) {
        const unsigned char* plane = jbg_dec_getimage(&state, k);
        d.rows.insert(d.rows.end(), plane, plane + jbg_dec_getsize(&state));
    }
}

// block must be at least 1 for the loop to advance. Empty input skips the loop and leaves the
// initial JBG_EAGAIN.
decoded run_full_decoder(const bytes& input, std::size_t block, unsigned long max_width,
                         unsigned long max_height, bool every_plane)
{
    jbg_dec_state state;
    jbg_dec_init(&state);
    jbg_dec_maxsize(&state, max_width, max_height);
    decoded d;
    while (d.consumed < input.size()) {
        std::size_t used = 0;
        std::size_t length = std::min(block, input.size() - d.consumed);
        // The mask drops the detail in the low four bits, so results can be compared by class. The
        // library takes a non-const pointer, hence the cast.
        d.result = jbg_dec_in(&state, const_cast<unsigned char*>(input.data()) + d.consumed, length,
                              &used) & 0xf0;
        d.consumed += used;
        if (d.result != JBG_EAGAIN)
            break;
    }
    if (complete(d.result))
        take_image(state, d, every_plane);
    jbg_dec_free(&state);
    return d;
}

}

decoded full_decoder_through(const bytes& input, unsigned long max_width, unsigned long max_height)
{
    jbg_dec_state state;
    jbg_dec_init(&state);
    jbg_dec_maxsize(&state, max_width, max_height);
    decoded d;
    // Runs at least once, so even empty input gets the library's own answer. Each further round
    // starts at the first byte the previous image did not use.
    do {
        std::size_t used = 0;
        d.result = jbg_dec_in(&state, const_cast<unsigned char*>(input.data()) + d.consumed,
                              input.size() - d.consumed, &used) & 0xf0;
        d.consumed += used;
        if (complete(d.result))
            take_image(state, d, true);
        else
            d.width = d.height = 0;
    } while (d.result == JBG_EOK && d.consumed < input.size());
    // If a later image fails, the rows of the earlier complete one are dropped, so a failed result
    // carries neither pixels nor size.
    if (!complete(d.result))
        d.rows.clear();
    jbg_dec_free(&state);
    return d;
}

decoded full_decoder(const bytes& input, std::size_t block, unsigned long max_width,
                     unsigned long max_height)
{
    return run_full_decoder(input, block, max_width, max_height, false);
}

decoded full_decoder_planes(const bytes& input, unsigned long max_width, unsigned long max_height)
{
    return run_full_decoder(input, SIZE_MAX, max_width, max_height, true);
}

namespace {

// A non-zero return tells the decoder to stop. y counts from 0, so the row with y = 3999 is the
// last one kept.
int keep_line(const jbg85_dec_state*, unsigned char* row, std::size_t length, unsigned long y,
              void* owner)
{
    auto* rows = static_cast<bytes*>(owner);
    rows->insert(rows->end(), row, row + length);
    return y + 1 >= line_decoder_rows;
}

}

decoded line_decoder(const bytes& input)
{
    decoded d;
    // The line decoder works in a buffer the caller supplies, here three packed rows. Its size
    // comes from the header, so input must hold at least a complete one.
    bytes buffer(3 * row_bytes(read_bih(input.data()).width));
    jbg85_dec_state state;
    jbg85_dec_init(&state, buffer.data(), buffer.size(), keep_line, &d.rows);
    d.result = jbg85_dec_in(&state, const_cast<unsigned char*>(input.data()), input.size(), &d.consumed);
    // Running out of input is not yet a verdict: jbg85_dec_end tells the decoder that nothing
    // follows, and its answer replaces JBG_EAGAIN.
    if (d.result == JBG_EAGAIN)
        d.result = jbg85_dec_end(&state);
    d.width = d.result == JBG_EOK ? read_bih(input.data()).width : 0;
    d.height = static_cast<std::uint32_t>(jbg85_dec_getheight(&state));
    return d;
}

// Codes without a case of their own fall to JBG_EINVAL. UNJBIG_ERR_TRAILING is one of them, which
// is why library_decoder overrides the result for it.
int full_decoder_result(int library_result)
{
    switch (library_result) {
    case UNJBIG_DONE:
        return JBG_EOK;
    case UNJBIG_ERR_TRUNCATED:
        return JBG_EAGAIN;
    case UNJBIG_ERR_NO_MEMORY:
    case UNJBIG_ERR_MEMORY_LIMIT:
        return JBG_ENOMEM;
    case UNJBIG_ERR_ABORTED:
        return JBG_EABORT;
    case UNJBIG_ERR_MARKER:
        return JBG_EMARKER;
    case UNJBIG_ERR_UNSUPPORTED:
        return JBG_EIMPL;
    default:
        return JBG_EINVAL;
    }
}

namespace {

// A plain cast would turn 2^32 into 0, which means no limit. Clamping keeps a huge limit huge.
std::uint32_t library_limit(unsigned long limit)
{
    return limit > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(limit);
}

}

decoded library_decoder(const bytes& input, const library_call& call)
{
    decoded d;
    unjbig_decoder* decoder = nullptr;
    // Without a decoder the caller gets the default record: JBG_EAGAIN, nothing consumed, no rows.
    if (unjbig_create(nullptr, &decoder) != UNJBIG_DONE)
        return d;
    decoder->row_form = call.form;
    unjbig_set_form(decoder, UNJBIG_FORM_PLANE, call.plane, 1);
    unjbig_set_max_size(decoder, library_limit(call.max_width), library_limit(call.max_height));
    unjbig_set_continuations(decoder, call.continuations);
    // Counts the rows of the current image only. It is checked against the number the decoder
    // reports for each row, so a skipped or repeated row fails the test.
    std::uint32_t rows = 0;
    int result = UNJBIG_NEED_INPUT;
    auto take = [&](int r) {
        if (r == UNJBIG_HEADER) {
            // A continuation: the image begins again, larger.
            d.rows.clear();
            rows = 0;
        }
        if (r != UNJBIG_ROW)
            return;
        unjbig_image image {};
        unjbig_get_image(decoder, &image);
        std::uint32_t y = 0;
        const unsigned char* row = unjbig_row(decoder, &y);
        EXPECT_EQ(y, rows);
        d.rows.insert(d.rows.end(), row, row + image.row_bytes);
        ++rows;
    };
    std::size_t at = 0;
    bool stopped = false;
    while (at < input.size() && !stopped) {
        const std::size_t length = std::min(call.block, input.size() - at);
        std::size_t used = 0;
        // A call can return with a single row while the block still has unread bytes, so the rest
        // is offered again until the decoder wants more input, finishes or fails.
        do {
            std::size_t taken = 0;
            result = unjbig_decode(decoder, input.data() + at + used, length - used, &taken);
            used += taken;
            take(result);
            stopped = rows >= call.stop_at;
        } while (!stopped && (result == UNJBIG_ROW || result == UNJBIG_HEADER));
        at += used;
        // UNJBIG_DONE does not leave the loop: bytes still left are offered too, so that they are
        // read as a continuation or refused.
        if (result != UNJBIG_NEED_INPUT && result != UNJBIG_DONE)
            break;
    }
    // Skipped after a fault, whose code must be kept. unjbig_finish can still hand out rows, one
    // for each call, so it is repeated until it returns something else.
    if (!stopped && (result == UNJBIG_NEED_INPUT || result == UNJBIG_DONE)) {
        while (((result = unjbig_finish(decoder)) == UNJBIG_ROW || result == UNJBIG_HEADER) &&
               !stopped) {
            take(result);
            stopped = rows >= call.stop_at;
        }
    }
    unjbig_image image {};
    const bool known = unjbig_get_image(decoder, &image) == UNJBIG_DONE;
    unjbig_header header {};
    unjbig_get_header(decoder, &header);
    // A fault: where the decoder stood when it found it (a cut stream is
    // read to its end).
    d.consumed = result == UNJBIG_ERR_TRUNCATED || stopped
                     ? at
                     : static_cast<std::size_t>(decoder->input.base + decoder->input.begin);
    d.result = stopped ? decoder_stopped : full_decoder_result(result);
    // Complete, then stopped by the limits (the rest left unread) or
    // refused for bytes after it: the full decoder takes the image and
    // leaves the rest to its caller.
    if (result == UNJBIG_DONE || result == UNJBIG_ERR_TRAILING) {
        // A final layer below the header's highest means the size limits ended decoding early.
        d.result = image.layer < header.highest_layer ? JBG_EOK_INTR : JBG_EOK;
        d.consumed = static_cast<std::size_t>(decoder->image_end);
    }
    if (known) {
        d.width = complete(d.result) ? image.width : 0;
        d.height = image.height_known ? image.height : 0xFFFFFFFF;
        // More rows may have been handed out than the final height: 12 rows of 4 bytes with height
        // 10 shrink from 48 to 40. The minimum stops resize from padding a shorter result with
        // zeros.
        if (complete(d.result))
            d.rows.resize(std::min(d.rows.size(), std::size_t {image.height} * image.row_bytes));
    }
    unjbig_destroy(decoder);
    return d;
}

decoded library_planes(const bytes& input, unsigned long max_width, unsigned long max_height,
                       bool continuations)
{
    library_call call;
    call.max_width = max_width;
    call.max_height = max_height;
    call.continuations = continuations;
    decoded all = library_decoder(input, call);
    // Byte 2 of the header is the plane count. Input too short to have it is treated as one plane.
    const unsigned planes = input.size() > 2 ? input[2] : 1;
    for (unsigned plane = 1; plane < planes && complete(all.result); ++plane) {
        call.plane = plane;
        decoded one = library_decoder(input, call);
        // Planes of one stream should end alike. If one does not, its own record is returned, so
        // the caller's comparison sees the differing result.
        if (one.result != all.result)
            return one;
        all.rows.insert(all.rows.end(), one.rows.begin(), one.rows.end());
    }
    return all;
}

testing::AssertionResult full_decoder_agrees(const bytes& input, const decoded& ours,
                                             unsigned long max_width, unsigned long max_height)
{
    // Only completed results carry the promise, so an error from ours passes whatever the full
    // decoder would say.
    if (!complete(ours.result))
        return testing::AssertionSuccess() << "ours declined";
    // Cutting at ours.consumed means that the full decoder must finish without a single byte more.
    bytes prefix(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(ours.consumed));
    // All at once, in 8192-byte blocks, and byte by byte, the last putting a block boundary inside
    // every marker segment. The comparison covers every field of decoded, and full_decoder returns
    // the first plane only, so ours must hold that plane alone.
    for (std::size_t block : {SIZE_MAX, std::size_t {8192}, std::size_t {1}}) {
        decoded full = full_decoder(prefix, block, max_width, max_height);
        if (full != ours)
            return testing::AssertionFailure()
                   << "ours " << ours << ", full decoder " << full << " (blocks of " << block << ")";
    }
    return testing::AssertionSuccess();
}
