// Another program's view of a simulated device, through libusb-1.0 (which,
// unlike libusb 0.1, finds devices through sysfs and sends control requests
// as URBs):
//   libusb1_reader VENDOR PRODUCT ENDPOINT PIECE
// opens the device VENDOR:PRODUCT (hex), prints its manufacturer and
// product strings and its GET_STATUS answer, claims interface 0, then reads
// ENDPOINT in reads of PIECE bytes until one comes back short, and prints
// what came as one hex line: "transfer: HEX".
#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct ContextCloser {
  void operator()(libusb_context* c) const { libusb_exit(c); }
};
struct HandleCloser {
  void operator()(libusb_device_handle* h) const { libusb_close(h); }
};

int fail(const char* what, int r) {
  fprintf(stderr, "libusb1_reader: %s: %s\n", what, libusb_error_name(r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: libusb1_reader VENDOR PRODUCT ENDPOINT PIECE\n");
    return 2;
  }
  const auto vendor = static_cast<uint16_t>(strtoul(argv[1], nullptr, 16));
  const auto product = static_cast<uint16_t>(strtoul(argv[2], nullptr, 16));
  const auto endpoint = static_cast<unsigned char>(strtoul(argv[3], nullptr, 16));
  const int piece = atoi(argv[4]);
  if (piece <= 0 || piece > 4096) return 2;

  libusb_context* raw = nullptr;
  int r = libusb_init(&raw);
  if (r != 0) return fail("libusb_init", r);
  std::unique_ptr<libusb_context, ContextCloser> ctx(raw);
  std::unique_ptr<libusb_device_handle, HandleCloser> h(
      libusb_open_device_with_vid_pid(ctx.get(), vendor, product));
  if (!h) {
    fprintf(stderr, "libusb1_reader: %04x:%04x not found or not opened\n", vendor, product);
    return 1;
  }

  libusb_device_descriptor d;
  r = libusb_get_device_descriptor(libusb_get_device(h.get()), &d);
  if (r != 0) return fail("device descriptor", r);
  unsigned char text[256];
  const std::pair<const char*, uint8_t> strings[] = {{"manufacturer", d.iManufacturer},
                                                     {"product", d.iProduct}};
  for (const auto& s : strings) {
    r = libusb_get_string_descriptor_ascii(h.get(), s.second, text, sizeof text);
    if (r < 0) return fail(s.first, r);
    printf("%s: %.*s\n", s.first, r, reinterpret_cast<char*>(text));
  }
  unsigned char status[2];
  r = libusb_control_transfer(h.get(), LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0, status,
                              sizeof status, 5000);
  if (r != 2) return fail("GET_STATUS", r < 0 ? r : LIBUSB_ERROR_OTHER);
  printf("status: %02x%02x\n", status[0], status[1]);
  // A request the device does not know is stalled, as a real one does.
  r = libusb_control_transfer(h.get(), LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR, 0x55, 0, 0,
                              status, sizeof status, 5000);
  printf("unknown request: %s\n", r == LIBUSB_ERROR_PIPE ? "stalled" : libusb_error_name(r));

  r = libusb_claim_interface(h.get(), 0);
  if (r != 0) return fail("claim", r);
  std::vector<unsigned char> got;
  for (;;) {
    std::vector<unsigned char> buf(static_cast<size_t>(piece));
    int n = 0;
    r = libusb_bulk_transfer(h.get(), endpoint, buf.data(), piece, &n, 5000);
    if (r != 0) return fail("bulk read", r);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
    if (n < piece) break;
  }
  libusb_release_interface(h.get(), 0);
  printf("transfer: ");
  for (unsigned char b : got) printf("%02X", b);
  printf("\n");
  return 0;
}
