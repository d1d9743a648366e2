// Test images and their encoding through the fixture encoder.
#ifndef UNJBIG_FIXTURES_H
#define UNJBIG_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

// One byte per pixel, 1 black and 0 white, row after row.
struct bitmap_image {
    unsigned long width = 0;
    unsigned long height = 0;
    std::vector<unsigned char> pixels;
    bool operator==(const bitmap_image&) const = default;
};

// One sample per pixel, row after row.
struct gray_image {
    unsigned long width = 0;
    unsigned long height = 0;
    unsigned long maxval = 0;
    std::vector<std::uint32_t> samples;
    bool operator==(const gray_image&) const = default;
};

// A deterministic picture with lines, blocks and noise, so that every
// coding path of the encoder is used; seed varies it.
bitmap_image test_bitmap(unsigned long width, unsigned long height,
                         unsigned seed = 1);
// A deterministic gray picture using all values up to maxval.
gray_image test_graymap(unsigned long width, unsigned long height,
                        unsigned long maxval, unsigned seed = 1);

std::string to_pbm(const bitmap_image& image);  // binary P4
std::string to_pgm(const gray_image& image);    // binary P5
// Parse P4/P1 and P5/P2; throw on anything malformed or truncated.
bitmap_image parse_pbm(const std::string& bytes);
gray_image parse_pgm(const std::string& bytes);

// Runs the fixture encoder on a PBM or PGM with its options (see
// make_fixture.cpp) and returns the BIE.
std::string encode(const std::string& pnm,
                   const std::vector<std::string>& options = {});

// A 20-byte header with the given fields, most significant byte first.
std::string make_header(int dl, int d, int planes, std::uint32_t xd,
                        std::uint32_t yd, std::uint32_t l0, int mx = 0,
                        int my = 0, int order = 0, int options = 0);

// A fax stream of unknown length (YD = 0xFFFFFFFF, VLENGTH, typical
// prediction) of rows white rows of width pixels, its height in a NEWLEN
// marker after the last row, as the library's line encoder writes it: a
// few dozen bytes for any number of rows.
std::string white_fax_stream(unsigned long width, unsigned long rows);

// A 12000 x 12000 page of noise (one pixel in two black, by a fixed
// sequence): a run slow enough, and an image large enough (18 MB of PBM),
// for a signal to land in the middle of it. Made once and kept in the
// tests' scratch folder; its PBM and its BIE.
const std::string& noise_pbm();
const std::string& noise_bie();

#endif
