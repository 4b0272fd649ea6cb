/*
 * Builds the USB descriptors a host reads to learn about the simulated device, and answers lookups
 * on its interfaces and endpoints. The builders keep no state: each call lays out the bytes afresh
 * from the UsbDeviceInfo. They return whole descriptors, since answer_control cuts a reply to the
 * length the host asked for.
 */
#include "usbdescriptors.h"

#include "hexdigits.h"

namespace vesksim {

namespace {

void put16(Bytes* b, uint16_t v) {
  // USB sends the low byte first: 0x0451 becomes 51 04.
  b->push_back(static_cast<uint8_t>(v & 0xFF));
  b->push_back(static_cast<uint8_t>(v >> 8));
}

// String indexes in the device descriptor, 0 where the string is absent.
uint8_t string_index(const std::string& s, uint8_t index) { return s.empty() ? 0 : index; }

}  // namespace

bool UsbDeviceInfo::has_interface(unsigned number) const {
  for (const auto& i : interfaces)
    if (i.number == number) return true;
  return false;
}

bool UsbDeviceInfo::has_endpoint(unsigned address) const {
  for (const auto& i : interfaces)
    for (const auto& e : i.endpoints)
      if (e.address == address) return true;
  return false;
}

size_t UsbDeviceInfo::max_packet(unsigned address) const {
  for (const auto& i : interfaces)
    for (const auto& e : i.endpoints)
      if (e.address == address) return e.max_packet;
  // try_reap tests for this 0 before it divides by the packet size.
  return 0;
}

Bytes device_descriptor(const UsbDeviceInfo& s) {
  Bytes b = {18, 0x01};
  put16(&b, s.bcd_usb);
  b.push_back(s.device_class);
  b.push_back(s.device_subclass);
  b.push_back(s.device_protocol);
  b.push_back(s.max_packet0);
  put16(&b, s.vendor);
  put16(&b, s.product);
  put16(&b, s.bcd_device);
  // Indexes 1 to 3 must match the choice in string_descriptor.
  b.push_back(string_index(s.manufacturer, 1));
  b.push_back(string_index(s.product_name, 2));
  b.push_back(string_index(s.serial, 3));
  b.push_back(1);  // configurations
  return b;
}

Bytes configuration_descriptor(const UsbDeviceInfo& s) {
  Bytes body;
  for (const auto& i : s.interfaces) {
    body.insert(body.end(), {9, 0x04, i.number, 0, static_cast<uint8_t>(i.endpoints.size()),
                             i.interface_class, i.subclass, i.protocol, 0});
    // Order matters: a host assigns class and endpoint descriptors to the interface descriptor
    // before them.
    body.insert(body.end(), i.class_descriptors.begin(), i.class_descriptors.end());
    for (const auto& e : i.endpoints) {
      body.insert(body.end(), {7, 0x05, e.address, e.attributes});
      put16(&body, e.max_packet);
      body.push_back(e.interval);
    }
  }
  Bytes b = {9, 0x02};
  // The total counts this 9-byte header too: one interface with two endpoints and no class
  // descriptors gives 9 + 9 + 7 + 7 = 32.
  put16(&b, static_cast<uint16_t>(9 + body.size()));
  b.push_back(static_cast<uint8_t>(s.interfaces.size()));
  b.push_back(s.configuration_value);
  b.push_back(0);  // no configuration string
  b.push_back(s.configuration_attributes);
  b.push_back(s.max_power);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes string_descriptor(const UsbDeviceInfo& s, unsigned index) {
  if (index == 0) return {4, 0x03, 0x09, 0x04};  // US English only
  const std::string* text = index == 1   ? &s.manufacturer
                            : index == 2 ? &s.product_name
                            : index == 3 ? &s.serial
                                         : nullptr;
  // standard_descriptor turns the empty result into a stall (EPIPE).
  if (!text || text->empty()) return {};
  Bytes b = {0, 0x03};
  for (char c : *text) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
    // The length must fit in one byte, so the text ends after 126 characters: 2 + 2 * 126 = 254.
    if (b.size() >= 254) break;
  }
  b[0] = static_cast<uint8_t>(b.size());
  return b;
}

std::string hexstring(const Bytes& bytes) {
  std::string s;
  append_hex(&s, bytes.data(), bytes.size());
  return s;
}

}  // namespace vesksim
