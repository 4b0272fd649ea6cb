#ifndef VESK_FRAMETEXT_H
#define VESK_FRAMETEXT_H

#include <cstdint>

#include "textqueue.h"

namespace veskclient {

// Frame text: a frame's bytes as pairs of hex digits, cut into fields by
// one-character markers, the form in which every local frame reaches the
// parser whatever the link:
//   |SSSSSSSSSS.RRRRRRRRRR,LLLL:DD...DD>\n
constexpr char FRAME_START = '|';
constexpr char RECIPIENT_MARK = '.';
constexpr char LENGTH_MARK = ',';
constexpr char DATA_MARK = ':';
constexpr char FRAME_END = '>';
constexpr char FRAME_FAIL = 'f';

/// Frame bytes that one piece of frame text may carry: a whole report's worth.
constexpr int MAX_FRAME_TEXT_BYTES = 300;

/// Appends `n` frame bytes (sender, recipient, length, data) as frame text:
/// the markers before bytes 0, 5, 10 and 12 where the frame reaches them,
/// then '>' and a line end. `n` is at most MAX_FRAME_TEXT_BYTES.
void append_frame_text(const uint8_t* frame, int n, TextQueue* receivebackbuf);

/// Renders a frame from the calculator as frame text onto `receivebackbuf`:
/// the top bit of byte 11 cleared, sender and recipient exchanged (the text
/// puts the sender first). `frame` holds `n` bytes; false, and nothing
/// appended, unless 12 <= n <= 298.
bool render_calc_frame(uint8_t* frame, int n, TextQueue* receivebackbuf);

/// Renders an inbound frame report of the HID bridge (report ID in byte 0)
/// as frame text onto `receivebackbuf`. `len` is the bytes received, byte 0
/// counted; `report` holds 300 bytes. False, and nothing appended, for a
/// report whose length makes no frame.
bool render_hid_report(const uint8_t* report, int len, TextQueue* receivebackbuf);

}  // namespace veskclient

#endif
