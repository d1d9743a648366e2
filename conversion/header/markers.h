// The marker codes of a BIE: an escape byte, then the code. Inside stripe
// data an escape followed by the stuff code stands for a data byte 0xFF.
#ifndef UNJBIG_MARKERS_H
#define UNJBIG_MARKERS_H

constexpr unsigned char marker_escape = 0xff;
constexpr unsigned char marker_stuff = 0x00;
constexpr unsigned char marker_sdnorm = 0x02;
constexpr unsigned char marker_sdrst = 0x03;
constexpr unsigned char marker_abort = 0x04;
constexpr unsigned char marker_newlen = 0x05;
constexpr unsigned char marker_atmove = 0x06;
constexpr unsigned char marker_comment = 0x07;

#endif
