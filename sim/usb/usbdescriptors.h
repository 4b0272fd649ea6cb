#ifndef VESK_SIM_USBDESCRIPTORS_H
#define VESK_SIM_USBDESCRIPTORS_H

#include <cstdint>
#include <string>
#include <vector>

namespace vesksim {

using Bytes = std::vector<uint8_t>;

struct UsbEndpointInfo {
  uint8_t address = 0;        // bit 7 set: IN
  uint8_t attributes = 0x02;  // 2 bulk, 3 interrupt
  uint16_t max_packet = 64;
  uint8_t interval = 0;
};

struct UsbInterfaceInfo {
  uint8_t number = 0;
  uint8_t interface_class = 0xFF;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
  /// Class descriptors that follow the interface descriptor (a HID
  /// descriptor, for one).
  Bytes class_descriptors;
  std::vector<UsbEndpointInfo> endpoints;
};

/// Everything a host can learn about a device before it talks to it: the
/// device descriptor, one configuration, and the strings.
struct UsbDeviceInfo {
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t bcd_device = 0x0100;
  uint16_t bcd_usb = 0x0200;
  uint8_t device_class = 0;
  uint8_t device_subclass = 0;
  uint8_t device_protocol = 0;
  uint8_t max_packet0 = 64;
  /// The bus speed sysfs gives, in Mbit/s: "1.5" low, "12" full, "480" high.
  std::string speed = "12";
  std::string manufacturer;  // empty: no string
  std::string product_name;
  std::string serial;
  uint8_t configuration_value = 1;
  uint8_t configuration_attributes = 0x80;  // bus powered
  uint8_t max_power = 50;                   // in 2 mA
  std::vector<UsbInterfaceInfo> interfaces;

  bool has_interface(unsigned number) const;
  bool has_endpoint(unsigned address) const;
  /// The endpoint's packet size; 0 for an endpoint the device lacks.
  size_t max_packet(unsigned address) const;
};

/// The 18-byte device descriptor.
Bytes device_descriptor(const UsbDeviceInfo& info);
/// The configuration descriptor with its interfaces and endpoints.
Bytes configuration_descriptor(const UsbDeviceInfo& info);
/// String descriptor `index` (0: the language list); empty when the device
/// has no such string.
Bytes string_descriptor(const UsbDeviceInfo& info, unsigned index);

/// Upper-case hex digits of `bytes`, no separators.
std::string hexstring(const Bytes& bytes);

}  // namespace vesksim

#endif
