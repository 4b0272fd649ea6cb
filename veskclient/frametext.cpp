/*
 * Turns binary frames from the USB links into one text form. Both renderers settle the byte count
 * first, then leave the layout to append_frame_text, which queues each piece in one call.
 */
#include "frametext.h"

#include "directlink.h"
#include "hexdigits.h"
#include "hidlink.h"

namespace veskclient {

void append_frame_text(const uint8_t* frame, int n, TextQueue* receivebackbuf) {
  // At most 600 digits, four markers, '>' and the line end: 606 of 608.
  char text[2 * MAX_FRAME_TEXT_BYTES + 8];
  char* out = text;
  if (n > MAX_FRAME_TEXT_BYTES) n = MAX_FRAME_TEXT_BYTES;
  for (int j = 0; j < n; ++j) {
    switch (j) {
      case 0: *out++ = FRAME_START; break;
      case 5: *out++ = RECIPIENT_MARK; break;
      case 10: *out++ = LENGTH_MARK; break;
      case 12: *out++ = DATA_MARK; break;
    }
    out = put_hex(out, frame + j, 1);
  }
  *out++ = FRAME_END;
  *out++ = '\n';
  receivebackbuf->append(text, static_cast<size_t>(out - text));
}

bool render_calc_frame(uint8_t* frame, int n, TextQueue* receivebackbuf) {
  // Checked before the edits below, which touch bytes 0 to 11.
  if (n < CALC_FRAME_MIN || n > CALC_FRAME_MAX) return false;
  // A length handed on to the hub never has its top bit set.
  frame[11] &= 0x7F;
  for (int i = 0; i < 5; ++i) {
    uint8_t t = frame[i];
    frame[i] = frame[i + 5];
    frame[i + 5] = t;
  }
  append_frame_text(frame, n, receivebackbuf);
  return true;
}

bool render_hid_report(const uint8_t* report, int len, TextQueue* receivebackbuf) {
  int buflen = len;
  if (buflen > HID_REPORT_SIZE - 2 || buflen < 2) {
    if (report[0] != HID_FULL_REPORT_MARK) return false;
    if (buflen > HID_REPORT_SIZE - 2) {
      // A full report carries its frame's own length; never render past
      // what was received.
      buflen = report[11] + 256 * report[12] + 12;
      // A length field of 5 gives 17 frame bytes; the report ID in byte 0 is no frame byte, hence
      // len - 1.
      if (buflen > len - 1) buflen = len - 1;
    }
  }
  append_frame_text(report + 1, buflen, receivebackbuf);
  return true;
}

}  // namespace veskclient
